#include "quorvel/exchange_stress/build_wide.hpp"

namespace quorvel::exchange_stress {

std::expected<StressPackage, zur_common::Error> build_wide(const WideStressOptions&, const zur_elf::Toolchain&,
                                                           const std::filesystem::path&) {
  return std::unexpected(zur_common::Error::msg("the wide exchange-stress package is not built yet"));
}

}  // namespace quorvel::exchange_stress
