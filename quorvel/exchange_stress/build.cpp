#include "quorvel/exchange_stress/build.hpp"

namespace quorvel::exchange_stress {

std::expected<StressPackage, zur_common::Error> build(const RandomStressOptions&, const zur_elf::Toolchain&,
                                                      const std::filesystem::path&) {
  return std::unexpected(zur_common::Error::msg("the randomized exchange-stress packages are not built yet"));
}

}  // namespace quorvel::exchange_stress
