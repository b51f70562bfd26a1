// The result of analysing a mid-level program: its estimated cycles, the
// exchange part of them, and its per-tile memory peaks; the callers copy the
// three into the program's fields of the same names.
#pragma once

#include <cstdint>
#include <map>

#include "zur-codegen/estimate/memory/memory_peaks.hpp"
#include "zur-codegen/mid/mid_value_id.hpp"

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::estimate::mid {

struct ProgramEstimate {
  std::uint64_t estimated_cycles = 0;
  std::uint64_t estimated_exchange_cycles = 0;
  memory::MemoryPeaks peak_memory;

  friend bool operator==(const ProgramEstimate&, const ProgramEstimate&) = default;
};

// How many copies of a value an analysis counts on every tile it occupies; a
// value absent from the map counts once, one with more than one copy is never
// released, and one with 0 copies counts nothing.
using ValueCopies = std::map<zur_codegen::mid::MidValueId, std::uint32_t>;

void write_debug(zur_common::DebugWriter& w, const ProgramEstimate& estimate);

}  // namespace zur_codegen::estimate::mid
