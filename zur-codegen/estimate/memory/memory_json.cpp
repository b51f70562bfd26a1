/*
 * Writes the memory records as JSON objects; the order of the field calls is the order of the keys
 * in the output.
 */
#include "zur-codegen/estimate/memory/memory_json.hpp"

#include "zur-common/json/writer.hpp"

namespace zur_codegen::estimate::memory {

void write_json(zur_common::json::Writer& w, const MemoryUsage& usage) {
  w.begin_object();
  w.field("standard", usage.standard);
  w.field("interleaved", usage.interleaved);
  w.end_object();
}

// The total is written as stored, not summed from the first two fields, which may peak on
// different tiles or steps.
void write_json(zur_common::json::Writer& w, const MemoryPeaks& peaks) {
  w.begin_object();
  w.field("standard", peaks.standard);
  w.field("interleaved", peaks.interleaved);
  w.field("total", peaks.total);
  w.field("exchange_rows", peaks.exchange_rows);
  w.field("maximum_standard_allocation", peaks.maximum_standard_allocation);
  w.end_object();
}

}  // namespace zur_codegen::estimate::memory
