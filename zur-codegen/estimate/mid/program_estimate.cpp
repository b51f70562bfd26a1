/*
 * Writes a program's estimate as a debug record of three fields; the exchange cycles shown are
 * already part of the estimated cycles.
 */
#include "zur-codegen/estimate/mid/program_estimate.hpp"

#include "zur-common/debug.hpp"

namespace zur_codegen::estimate::mid {

void write_debug(zur_common::DebugWriter& w, const ProgramEstimate& estimate) {
  w.record("ProgramEstimate")
      .field("estimated_cycles", estimate.estimated_cycles)
      .field("estimated_exchange_cycles", estimate.estimated_exchange_cycles)
      .field("peak_memory", estimate.peak_memory)
      .finish();
}

}  // namespace zur_codegen::estimate::mid
