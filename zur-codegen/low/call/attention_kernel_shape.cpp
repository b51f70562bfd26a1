/*
 * Writes an attention shape as a debug record, with the fields in declaration order, which is also
 * the order the comparison key uses before the scale's bits.
 */
#include "zur-codegen/low/call/attention_kernel_shape.hpp"

#include "zur-common/debug.hpp"

namespace zur_codegen::low::call {

void write_debug(zur_common::DebugWriter& w, const AttentionKernelShape& shape) {
  w.record("AttentionKernelShape")
      .field("batch", shape.batch)
      .field("query_rows", shape.query_rows)
      .field("key_rows", shape.key_rows)
      .field("head_dimension", shape.head_dimension)
      .field("value_dimension", shape.value_dimension)
      .field("scale", shape.scale)
      .finish();
}

}  // namespace zur_codegen::low::call
