#include "quorvel/exchange_stress/base/build.hpp"

namespace quorvel::exchange_stress::base {

std::expected<StressPackage, zur_common::Error> build(const zur_elf::Toolchain&, const std::filesystem::path&) {
  return std::unexpected(zur_common::Error::msg("the base exchange-stress package is not built yet"));
}

}  // namespace quorvel::exchange_stress::base
