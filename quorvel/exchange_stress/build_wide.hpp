// The "wide" exchange-stress package: paired 64-bit sends across the
// standard and interleaved SRAM bank combinations.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>

#include "quorvel/exchange_stress/stress_package.hpp"
#include "zur-common/error.hpp"
#include "zur-elf/toolchain.hpp"

namespace quorvel::exchange_stress {

// Every number starts at zero and validate is the one flag that starts true, so a
// default-constructed value asks for no cases, words or pairs until the caller fills it in.
struct WideStressOptions {
  std::uint16_t active_tiles = 0;
  std::uint32_t first_case = 0;
  std::uint32_t cases = 0;
  std::uint32_t max_words = 0;
  bool validate = true;
  std::uint8_t receiver_mask = 0;
  bool explicit_config = false;
  bool all_active = false;
  std::uint16_t pairs = 0;
  std::uint16_t source = 0;
  std::uint16_t first_destination = 0;
};

// Returns either the package or an Error; test the result first, since dereferencing a failed
// std::expected is undefined.
std::expected<StressPackage, zur_common::Error> build_wide(const WideStressOptions& options,
                                                           const zur_elf::Toolchain& toolchain,
                                                           const std::filesystem::path& runtime_source);

}  // namespace quorvel::exchange_stress
