// The randomized exchange-stress packages: "random" small-group transfers,
// "overlap" full-duplex cases and "loopback" multicasts to the source itself.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>

#include "quorvel/exchange_stress/stress_package.hpp"
#include "zur-common/error.hpp"
#include "zur-elf/toolchain.hpp"

namespace quorvel::exchange_stress {

struct RandomStressOptions {
  std::uint64_t seed = 0;
  std::uint16_t active_tiles = 0;
  std::uint32_t cases = 0;
  std::uint32_t max_words = 0;
  std::uint32_t max_transfers = 0;
  std::uint32_t max_compute_delay = 0;
  bool overlap = false;
  bool loopback = false;
};

std::expected<StressPackage, zur_common::Error> build(const RandomStressOptions& options,
                                                      const zur_elf::Toolchain& toolchain,
                                                      const std::filesystem::path& runtime_source);

}  // namespace quorvel::exchange_stress
