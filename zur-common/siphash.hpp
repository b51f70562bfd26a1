// SipHash with a 128-bit key: a small keyed 64-bit hash whose output is fixed
// by its definition, used for fingerprints that must not change between runs
// or machines. SipHash-1-3 is the one the program uses; SipHash-2-4 comes from
// the same code and pins it to the published reference values.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>

namespace zur_common {

// A running SipHash-c-d computation over a byte stream (message words are
// read little-endian). Defined for <1, 3> and <2, 4>.
template <int CompressionRounds, int FinalizationRounds>
class SipHasher {
 public:
  SipHasher(std::uint64_t k0, std::uint64_t k1);

  void write(std::span<const std::uint8_t> bytes);
  void write(std::string_view text);

  // Feeds an integer as its little-endian bytes (a bool as one byte 0 or 1),
  // the same on every host.
  template <std::integral T>
    requires(sizeof(T) <= 8)
  void write_le(T value) {
    std::uint64_t u = 0;
    if constexpr (std::same_as<T, bool>) {
      u = value ? 1 : 0;
    } else {
      u = static_cast<std::uint64_t>(static_cast<std::make_unsigned_t<T>>(value));
    }
    std::uint8_t bytes[sizeof(T)];
    for (std::size_t i = 0; i < sizeof(T); ++i) bytes[i] = static_cast<std::uint8_t>(u >> (8 * i));
    write(std::span<const std::uint8_t>(bytes, sizeof(T)));
  }

  // The hash of everything written so far; writing may continue afterwards.
  std::uint64_t finish() const;

 private:
  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;    // the pending bytes of the current word, little-endian
  std::size_t tail_len_ = 0;  // how many bytes `tail_` holds (0..7)
  std::uint64_t length_ = 0;  // total bytes written; its low byte enters the last word
};

using SipHasher13 = SipHasher<1, 3>;
using SipHasher24 = SipHasher<2, 4>;

extern template class SipHasher<1, 3>;
extern template class SipHasher<2, 4>;

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> bytes);
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view text);
std::uint64_t siphash24(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> bytes);

}  // namespace zur_common
