/*
 * Writes a ReceiveRows value as a debug record, with its fields in declaration order so that the
 * text mirrors the struct.
 */
#include "zur-codegen/estimate/geometry/receive_rows.hpp"

#include "zur-common/debug.hpp"

namespace zur_codegen::estimate::geometry {

void write_debug(zur_common::DebugWriter& w, const ReceiveRows& rows) {
  w.record("ReceiveRows")
      .field("offset", rows.offset)
      .field("length", rows.length)
      .field("count", rows.count)
      .field("stride", rows.stride)
      .finish();
}

}  // namespace zur_codegen::estimate::geometry
