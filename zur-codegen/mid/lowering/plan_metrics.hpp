// The six figures of a candidate plan once the cost model has implemented and
// analysed it, and the dominance test that prunes candidates: a plan is
// dropped only when another is at least as good in every figure and better in one.
#pragma once

#include <cstdint>

#include "zur-codegen/mid/mid_program.hpp"

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::mid::lowering {

struct PlanMetrics {
  // 2^64 - 1 for a plan without implementation.
  std::uint64_t estimated_cycles = 0;
  std::uint64_t standard = 0;
  std::uint64_t interleaved = 0;
  std::uint64_t total = 0;
  std::uint64_t exchange_rows = 0;
  std::uint64_t maximum_standard_allocation = 0;

  // The figures of an analysed implementation: its cycles and memory peaks.
  static PlanMetrics of(const MidProgram& implementation);
  // A plan the cost model could not implement: the largest cycles, no memory.
  static PlanMetrics unimplemented();

  // At least as good as `other` in cycles, exchange rows, largest allocation,
  // standard and total bytes (each together with the exchange rows) and
  // interleaved bytes, and different in at least one figure.
  bool dominates(const PlanMetrics& other) const;

  friend bool operator==(const PlanMetrics&, const PlanMetrics&) = default;
};

// `PlanMetrics { estimated_cycles: 10, standard: .., .. }`.
void write_debug(zur_common::DebugWriter& w, const PlanMetrics& metrics);

}  // namespace zur_codegen::mid::lowering
