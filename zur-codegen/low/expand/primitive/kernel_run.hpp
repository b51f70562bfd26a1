// Describes one kernel invocation before it joins a region. Runs with the
// same description (provenance, kernel, operand and output formats) share one
// `KernelRunMetadata`, so thousands of identical per-tile runs keep a single
// record; the builder's `metadata` list remembers every description made.
#pragma once

#include <expected>
#include <vector>

#include "zur-codegen/low/call/kernel_requirements.hpp"
#include "zur-codegen/low/expand/expansion_error.hpp"
#include "zur-codegen/low/expand/tile_graph_builder.hpp"
#include "zur-codegen/low/graph/kernel_run.hpp"
#include "zur-codegen/low/graph/shard_view.hpp"
#include "zur-codegen/low/graph/work_provenance.hpp"
#include "zur-codegen/mid/operator/tile_kernel_spec.hpp"

namespace zur_codegen::low::expand::primitive {

// A run with a description of its own; no FLOPs and no extra outputs yet.
graph::KernelRun make_kernel_run(const graph::WorkProvenance& provenance, const mid::op::TileKernelSpec& kernel,
                                 std::vector<graph::KernelOperand> operands, graph::ShardView output,
                                 call::KernelRequirements requirements);

// The run, sharing the first earlier description that matches, else a new one
// the builder remembers. An operand's format is that of its first view's
// shard. InvalidOperatorPlan when an operand has no views (and no earlier
// description matches). The run is not yet part of any region.
std::expected<graph::KernelRun, ExpansionError> kernel_run(TileGraphBuilder& builder,
                                                           const graph::WorkProvenance& provenance,
                                                           const mid::op::TileKernelSpec& kernel,
                                                           std::vector<graph::KernelOperand> operands,
                                                           graph::ShardView output);

}  // namespace zur_codegen::low::expand::primitive
