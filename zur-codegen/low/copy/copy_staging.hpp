// The staging buffer a conversion writes instead of its destination: a
// padding-free, row-major copy of the destination shard in the destination's
// precision, and the kernel (if any) that rearranges it into the destination.
#pragma once

#include <optional>
#include <vector>

#include "zur-codegen/mid/layout/shard_extent.hpp"
#include "zur-codegen/mid/layout/tensor_type.hpp"
#include "zur-codegen/mid/operator/tile_kernel_spec.hpp"

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::low::copy {

struct CopyStaging {
  // The destination's shape; its precision, row-major order, one tile,
  // standard memory.
  mid::layout::TensorType tensor_type;
  // The destination shard's extents with each physical end cut back to the
  // logical end.
  std::vector<mid::layout::ShardExtent> extents;
  // When present, the `Rearrange` from the staging layout to the destination's.
  std::optional<mid::op::TileKernelSpec> kernel;

  friend bool operator==(const CopyStaging&, const CopyStaging&) = default;
};

// `CopyStaging { tensor_type: ..., extents: [...], kernel: Some(Rearrange { .. }) }`.
void write_debug(zur_common::DebugWriter& w, const CopyStaging& staging);

}  // namespace zur_codegen::low::copy
