/*
 * Turns the estimates of an implemented program into a comparable record and decides when one
 * record makes another redundant. The figures are copied as they stand; sums with the exchange
 * rows and the excess over the allocation limit are worked out only during the comparison.
 */
#include "zur-codegen/mid/lowering/plan_metrics.hpp"

#include <limits>

#include "zur-codegen/mid/lowering/tile_memory_limits.hpp"
#include "zur-common/checked.hpp"
#include "zur-common/debug.hpp"

namespace zur_codegen::mid::lowering {

using zur_common::saturating_add;
using zur_common::saturating_sub;

PlanMetrics PlanMetrics::of(const MidProgram& implementation) {
  const auto& peaks = implementation.peak_memory;
  return PlanMetrics{.estimated_cycles = implementation.estimated_cycles,
                     .standard = peaks.standard,
                     .interleaved = peaks.interleaved,
                     .total = peaks.total,
                     .exchange_rows = peaks.exchange_rows,
                     .maximum_standard_allocation = peaks.maximum_standard_allocation};
}

// With every memory figure at zero, this record cannot dominate a plan of fewer cycles, and a plan
// that uses memory cannot dominate it.
PlanMetrics PlanMetrics::unimplemented() {
  return PlanMetrics{.estimated_cycles = std::numeric_limits<std::uint64_t>::max()};
}

bool PlanMetrics::dominates(const PlanMetrics& other) const {
  const PlanMetrics& a = *this;
  const PlanMetrics& b = other;
  // The excess over the allocation limit follows from the largest allocation,
  // but is tested on its own as the pruning ranks by it.
  const auto excess = [](const PlanMetrics& m) {
    // Zero at or below the limit: an allocation of 424,980 bytes gives 100, one of 400,000 gives
    // 0.
    return saturating_sub(m.maximum_standard_allocation, kAllocationLimitBytes);
  };
  // Standard 110 with 10 exchange rows is no worse than standard 100 with 20, as both sums are
  // 120. The final inequality keeps two equal plans from dominating, and so dropping, each other.
  return a.estimated_cycles <= b.estimated_cycles && a.exchange_rows <= b.exchange_rows && excess(a) <= excess(b) &&
         a.maximum_standard_allocation <= b.maximum_standard_allocation &&
         saturating_add(a.standard, a.exchange_rows) <= saturating_add(b.standard, b.exchange_rows) &&
         a.interleaved <= b.interleaved &&
         saturating_add(a.total, a.exchange_rows) <= saturating_add(b.total, b.exchange_rows) && a != b;
}

void write_debug(zur_common::DebugWriter& w, const PlanMetrics& metrics) {
  w.record("PlanMetrics")
      .field("estimated_cycles", metrics.estimated_cycles)
      .field("standard", metrics.standard)
      .field("interleaved", metrics.interleaved)
      .field("total", metrics.total)
      .field("exchange_rows", metrics.exchange_rows)
      .field("maximum_standard_allocation", metrics.maximum_standard_allocation)
      .finish();
}

}  // namespace zur_codegen::mid::lowering
