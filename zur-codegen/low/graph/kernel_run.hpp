// One kernel invocation on one tile (the tile is in the operation naming the
// run): the kernel's shared description, the views it reads per operand, the
// view it writes and the views of further results. A pointer operand of the
// kernel call is exactly one view.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "zur-codegen/low/call/kernel_requirements.hpp"
#include "zur-codegen/low/graph/shard_view.hpp"
#include "zur-codegen/low/graph/work_provenance.hpp"
#include "zur-codegen/mid/operator/tile_kernel_spec.hpp"

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::low::graph {

// The kernel, what it needs of its operands, and why it runs. Runs with equal
// descriptions share one record.
struct KernelRunMetadata {
  mid::op::TileKernelSpec kernel;
  call::KernelRequirements requirements;
  WorkProvenance provenance;

  friend bool operator==(const KernelRunMetadata&, const KernelRunMetadata&) = default;
};

struct KernelOperand {
  std::vector<ShardView> views;

  friend bool operator==(const KernelOperand&, const KernelOperand&) = default;
};

struct KernelRun {
  // (useful FLOPs, issued FLOPs) of a matrix product; absent until known.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> flops;
  // Never null in a built graph.
  std::shared_ptr<const KernelRunMetadata> metadata;
  // The inputs in kernel order.
  std::vector<KernelOperand> operands;
  ShardView output;
  std::vector<ShardView> extra_outputs;

  // Compares the descriptions, not their addresses.
  friend bool operator==(const KernelRun& a, const KernelRun& b);
};

void write_debug(zur_common::DebugWriter& w, const KernelRunMetadata& metadata);
void write_debug(zur_common::DebugWriter& w, const KernelOperand& operand);
void write_debug(zur_common::DebugWriter& w, const KernelRun& run);

}  // namespace zur_codegen::low::graph
