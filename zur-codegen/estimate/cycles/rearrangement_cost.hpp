// The cycles of one layout conversion: the whole conversion and the part of
// it spent in the exchange. An infeasible conversion has both at the marker
// 0x1FFFFFFFFFFFFFFF, far above any feasible cost yet safe to add to with
// saturation.
#pragma once

#include <cstdint>

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::estimate::cycles {

struct RearrangementCost {
  static constexpr std::uint64_t kInfeasibleCycles = 0x1FFFFFFFFFFFFFFFULL;

  std::uint64_t total = 0;
  std::uint64_t exchange = 0;

  static constexpr RearrangementCost infeasible() { return {kInfeasibleCycles, kInfeasibleCycles}; }

  friend bool operator==(const RearrangementCost&, const RearrangementCost&) = default;
};

// `RearrangementCost { total: 10, exchange: 4 }`.
void write_debug(zur_common::DebugWriter& w, const RearrangementCost& cost);

}  // namespace zur_codegen::estimate::cycles
