/*
 * Gives the debug text of a byte span, offset first, then the length.
 */
#include "zur-codegen/storage/byte_span.hpp"

#include "zur-common/debug.hpp"

namespace zur_codegen::storage {

void write_debug(zur_common::DebugWriter& w, const ByteSpan& span) {
  w.record("ByteSpan").field("offset", span.offset).field("length", span.length).finish();
}

}  // namespace zur_codegen::storage
