#include "quorvel/exchange_stress/stress_package.hpp"

namespace quorvel::exchange_stress {

std::expected<std::string, zur_common::Error> static_diagnostic(const StressPackage&, std::uint32_t) {
  return std::unexpected(zur_common::Error::msg("the exchange-stress static diagnostic is not built yet"));
}

std::string failure_context(const StressPackage&, const zur_driver::Device&) {
  return "exchange-stress failure context is not built yet";
}

}  // namespace quorvel::exchange_stress
