// Where a kernel run sits that kernel planning refused: the kernel it calls,
// the graph operation and mid-level value it works for, and its tile, so
// that a failed build names the run rather than only the broken rule.
#pragma once

#include <cstdint>

#include "zur-codegen/low/graph/work_provenance.hpp"
#include "zur-codegen/mid/operator/tile_kernel_spec.hpp"

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::kernel::specialization {

struct KernelRunSite {
  mid::op::TileKernelSpec kernel;
  low::graph::WorkProvenance provenance;
  std::uint16_t tile = 0;

  friend bool operator==(const KernelRunSite&, const KernelRunSite&) = default;
};

// `KernelRunSite { kernel: Cast { from: F16, to: F32 }, operation: Some(OperationId(3)), value: Some(MidValueId(9)), tile: 5 }`.
void write_debug(zur_common::DebugWriter& w, const KernelRunSite& site);

}  // namespace zur_codegen::kernel::specialization
