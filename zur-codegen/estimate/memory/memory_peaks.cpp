/*
 * Writes a MemoryPeaks value as a debug record, naming the fields in declaration order; a field
 * added to the struct appears in the text only once it is listed here.
 */
#include "zur-codegen/estimate/memory/memory_peaks.hpp"

#include "zur-common/debug.hpp"

namespace zur_codegen::estimate::memory {

void write_debug(zur_common::DebugWriter& w, const MemoryPeaks& peaks) {
  w.record("MemoryPeaks")
      .field("standard", peaks.standard)
      .field("interleaved", peaks.interleaved)
      .field("total", peaks.total)
      .field("exchange_rows", peaks.exchange_rows)
      .field("maximum_standard_allocation", peaks.maximum_standard_allocation)
      .finish();
}

}  // namespace zur_codegen::estimate::memory
