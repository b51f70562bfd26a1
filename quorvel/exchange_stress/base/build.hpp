// The fixed "base" exchange-stress package: source-base relocation repeated across ordinary, paired and loopback rows.
#pragma once

#include <expected>
#include <filesystem>

#include "quorvel/exchange_stress/stress_package.hpp"
#include "zur-common/error.hpp"
#include "zur-elf/toolchain.hpp"

namespace quorvel::exchange_stress::base {

std::expected<StressPackage, zur_common::Error> build(const zur_elf::Toolchain& toolchain,
                                                      const std::filesystem::path& runtime_source);

}  // namespace quorvel::exchange_stress::base
