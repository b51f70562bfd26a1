/*
 * Prints copy patterns for debugging: a contiguous block as a bare word, a strided one as a record
 * of its four numbers.
 */
#include "zur-codegen/low/copy/copy_pattern.hpp"

#include "zur-common/debug.hpp"

namespace zur_codegen::low::copy {

void write_debug(zur_common::DebugWriter& w, const CopyPattern::Contiguous&) { w.unit("Contiguous"); }

void write_debug(zur_common::DebugWriter& w, const CopyPattern::Strided& pattern) {
  w.record("Strided")
      .field("rows", pattern.rows)
      .field("row_bytes", pattern.row_bytes)
      .field("source_stride", pattern.source_stride)
      .field("destination_stride", pattern.destination_stride)
      .finish();
}

// Hands on the variant itself, so no `CopyPattern` wrapper appears in the text.
void write_debug(zur_common::DebugWriter& w, const CopyPattern& pattern) { w.value(pattern.value); }

}  // namespace zur_codegen::low::copy
