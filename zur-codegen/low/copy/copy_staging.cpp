/*
 * Prints a staging buffer as one record: its tensor type, then its shard extents, then the
 * optional rearranging kernel.
 */
#include "zur-codegen/low/copy/copy_staging.hpp"

#include "zur-common/debug.hpp"

namespace zur_codegen::low::copy {

void write_debug(zur_common::DebugWriter& w, const CopyStaging& staging) {
  w.record("CopyStaging")
      .field("tensor_type", staging.tensor_type)
      .field("extents", staging.extents)
      .field("kernel", staging.kernel)
      .finish();
}

}  // namespace zur_codegen::low::copy
