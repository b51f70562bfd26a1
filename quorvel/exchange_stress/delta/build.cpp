#include "quorvel/exchange_stress/delta/build.hpp"

namespace quorvel::exchange_stress::delta {

std::expected<StressPackage, zur_common::Error> build(const zur_elf::Toolchain&, const std::filesystem::path&) {
  return std::unexpected(zur_common::Error::msg("the delta exchange-stress package is not built yet"));
}

}  // namespace quorvel::exchange_stress::delta
