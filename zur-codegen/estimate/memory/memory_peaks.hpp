// The per-tile memory peaks of a mid-level program or region, in bytes; all
// zero until the program has been analysed.
#pragma once

#include <cstdint>

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::estimate::memory {

struct MemoryPeaks {
  // The largest standard-memory use of any tile at any step.
  std::uint64_t standard = 0;
  // The same for interleaved memory.
  std::uint64_t interleaved = 0;
  // The largest standard + interleaved of one tile at one step.
  std::uint64_t total = 0;
  // The exchange rows of every operation, each counted once.
  std::uint64_t exchange_rows = 0;
  // The largest single standard-memory allocation.
  std::uint64_t maximum_standard_allocation = 0;

  friend bool operator==(const MemoryPeaks&, const MemoryPeaks&) = default;
};

// `MemoryPeaks { standard: 0, interleaved: 0, total: 0, exchange_rows: 0, maximum_standard_allocation: 0 }`.
void write_debug(zur_common::DebugWriter& w, const MemoryPeaks& peaks);

}  // namespace zur_codegen::estimate::memory
