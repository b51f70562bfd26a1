// The planned mid-level program: every value with a concrete tensor type and
// every step a primitive, a planned operator, a conversion or a repeat, with
// the whole-program estimates the cost model records (zero until analysed).
// Operator implementations are programs of this type too, shared by
// reference count once built.
#pragma once

#include <cstdint>
#include <vector>

#include "zur-codegen/estimate/memory/memory_peaks.hpp"
#include "zur-codegen/mid/mid_operation.hpp"
#include "zur-codegen/mid/mid_value.hpp"
#include "zur-codegen/mid/mid_value_id.hpp"

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::mid {

struct MidProgram {
  std::uint16_t tile_count = 0;
  // In graph input order.
  std::vector<MidInput> inputs;
  // Entry i has id i.
  std::vector<MidValue> values;
  // Top-level operations in execution order.
  std::vector<MidOperation> operations;
  // In graph output order.
  std::vector<MidValueId> outputs;
  std::uint64_t estimated_cycles = 0;
  // The part of the estimate spent in exchanges.
  std::uint64_t estimated_exchange_cycles = 0;
  estimate::memory::MemoryPeaks peak_memory;
};

void write_debug(zur_common::DebugWriter& w, const MidProgram& program);

}  // namespace zur_codegen::mid
