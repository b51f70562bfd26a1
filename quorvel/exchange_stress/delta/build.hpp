// The fixed "delta" exchange-stress package: exchange address deltas around one contiguous transfer.
#pragma once

#include <expected>
#include <filesystem>

#include "quorvel/exchange_stress/stress_package.hpp"
#include "zur-common/error.hpp"
#include "zur-elf/toolchain.hpp"

namespace quorvel::exchange_stress::delta {

std::expected<StressPackage, zur_common::Error> build(const zur_elf::Toolchain& toolchain,
                                                      const std::filesystem::path& runtime_source);

}  // namespace quorvel::exchange_stress::delta
