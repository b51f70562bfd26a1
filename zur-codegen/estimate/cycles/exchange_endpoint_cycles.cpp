/*
 * Prices exchange traffic by the single busiest tile in one direction plus a fixed cost per phase:
 * 10 bytes over 2 phases give 3 + 1200 = 1203 cycles.
 */
#include "zur-codegen/estimate/cycles/exchange_endpoint_cycles.hpp"

#include "zur-common/checked.hpp"

namespace zur_codegen::estimate::cycles {

std::uint64_t exchange_endpoint_cycles(const ExchangeEndpointTraffic& traffic, std::uint64_t phases) {
  const std::uint64_t busiest = traffic.busiest_bytes();
  if (phases == 0 || busiest == 0) return 0;
  return zur_common::saturating_add(zur_common::div_ceil<std::uint64_t>(busiest, 4),
                                    zur_common::saturating_mul<std::uint64_t>(600, phases));
}

}  // namespace zur_codegen::estimate::cycles
