// Overrides the sixteen exchange buffer registers and clears bits 1 and 10 of
// the control word while tile images stream in; restoring puts the fixed
// values 2 (group A) and 0x20820A (group B) and the saved control word back.
// Restoring is idempotent, and dropping the guard restores once more.
#pragma once

#include <array>
#include <cstdint>

#include "zur-driver/device.hpp"

namespace zur_driver {

inline constexpr std::uint32_t EXCHANGE_BUFFER_OVERRIDE = 0x7FFFFFA;
inline constexpr std::uint32_t EXCHANGE_BUFFER_GROUP_A_VALUE = 2;
inline constexpr std::uint32_t EXCHANGE_BUFFER_GROUP_B_VALUE = 0x20820A;
inline constexpr std::uint32_t CONTROL_LOAD_MASK = 0xFFFFFBFD;

// Offset of exchange buffer register i (0..7) of group A and of group B.
constexpr std::uint32_t exchange_buffer_a(std::uint32_t i) { return 0x5404 + i * 0x400; }
constexpr std::uint32_t exchange_buffer_b(std::uint32_t i) { return 0x1B804 + i * 0x400; }

class ExchangeBufferGuard {
 public:
  explicit ExchangeBufferGuard(const Device& device);
  ExchangeBufferGuard(const ExchangeBufferGuard&) = delete;
  ExchangeBufferGuard& operator=(const ExchangeBufferGuard&) = delete;
  ~ExchangeBufferGuard() { restore_all(); }

  void restore_all() const;

  // The values the guard restores to the group-A registers.
  const std::array<std::uint32_t, 8>& saved_group_a() const { return saved_a_; }

 private:
  const Device& device_;
  std::array<std::uint32_t, 8> saved_a_;
  std::array<std::uint32_t, 8> saved_b_;
  std::uint32_t saved_control_;
};

}  // namespace zur_driver
