#include "quorvel/run_exchange_stress.hpp"

namespace quorvel {

std::expected<void, zur_common::Error> run_exchange_stress(const exchange_stress::StressPackage&,
                                                           const zur_driver::Device&, zur_driver::HostSession&,
                                                           std::chrono::seconds) {
  return std::unexpected(zur_common::Error::msg("the exchange-stress run is not built yet"));
}

}  // namespace quorvel
