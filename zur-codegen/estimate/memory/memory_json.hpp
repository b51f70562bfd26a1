// The JSON forms of the per-tile memory records: objects keyed by their field
// names in field order, every value an unsigned integer.
#pragma once

#include "zur-codegen/estimate/memory/memory_peaks.hpp"
#include "zur-codegen/estimate/memory/memory_usage.hpp"

namespace zur_common::json {
class Writer;
}

namespace zur_codegen::estimate::memory {

// {"standard":1,"interleaved":2}
void write_json(zur_common::json::Writer& w, const MemoryUsage& usage);
// {"standard":..,"interleaved":..,"total":..,"exchange_rows":..,"maximum_standard_allocation":..}
void write_json(zur_common::json::Writer& w, const MemoryPeaks& peaks);

}  // namespace zur_codegen::estimate::memory
