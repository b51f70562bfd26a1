/*
 * Builds kernel runs around a shared, immutable metadata record. kernel_run scans the builder's
 * list with describes and reuses the record that fits; otherwise it collects the operand formats,
 * derives new requirements and lets make_kernel_run wrap them. Only kernel_run adds a record to
 * the list, so metadata from a direct call to make_kernel_run is not found by later searches.
 */
#include "zur-codegen/low/expand/primitive/kernel_run.hpp"

#include <memory>
#include <utility>

#include "zur-codegen/low/expand/buffers/shard_at.hpp"

namespace zur_codegen::low::expand::primitive {
namespace {

const mid::layout::TensorFormat& format_of(const TileGraphBuilder& builder, const graph::ShardView& view) {
  return buffers::shard_at(builder, view.shard).tensor_type.format;
}

bool describes(const TileGraphBuilder& builder, const graph::KernelRunMetadata& metadata,
               const graph::WorkProvenance& provenance, const mid::op::TileKernelSpec& kernel,
               const std::vector<graph::KernelOperand>& operands, const mid::layout::TensorFormat& output) {
  const call::KernelRequirements& requirements = metadata.requirements;
  if (metadata.provenance != provenance || metadata.kernel != kernel || requirements.output.format != output ||
      requirements.inputs.size() != operands.size()) {
    return false;
  }
  // The size check above makes indexing both lists with i valid. An operand without views has no
  // format to compare, so it counts as a mismatch instead of reaching front().
  for (std::size_t i = 0; i < operands.size(); ++i) {
    if (operands[i].views.empty() || requirements.inputs[i].format != format_of(builder, operands[i].views.front())) {
      return false;
    }
  }
  return true;
}

}  // namespace

graph::KernelRun make_kernel_run(const graph::WorkProvenance& provenance, const mid::op::TileKernelSpec& kernel,
                                 std::vector<graph::KernelOperand> operands, graph::ShardView output,
                                 call::KernelRequirements requirements) {
  graph::KernelRun run;
  run.metadata = std::make_shared<const graph::KernelRunMetadata>(
      graph::KernelRunMetadata{kernel, std::move(requirements), provenance});
  run.operands = std::move(operands);
  run.output = std::move(output);
  return run;
}

std::expected<graph::KernelRun, ExpansionError> kernel_run(TileGraphBuilder& builder,
                                                           const graph::WorkProvenance& provenance,
                                                           const mid::op::TileKernelSpec& kernel,
                                                           std::vector<graph::KernelOperand> operands,
                                                           graph::ShardView output) {
  // This refers to the format stored with the builder's shard, not to the view, so it stays usable
  // after `output` is moved.
  const mid::layout::TensorFormat& output_format = format_of(builder, output);
  // Creation order: the first matching description wins.
  for (const auto& metadata : builder.metadata) {
    if (!describes(builder, *metadata, provenance, kernel, operands, output_format)) continue;
    graph::KernelRun run;
    run.metadata = metadata;
    // Operands and output are moved only once a record has matched; until then the following
    // candidates still need to compare against them.
    run.operands = std::move(operands);
    run.output = std::move(output);
    return run;
  }

  std::vector<mid::layout::TensorFormat> input_formats;
  input_formats.reserve(operands.size());
  for (const graph::KernelOperand& operand : operands) {
    // Returning here leaves the builder's metadata list as it was, since the new record is added
    // only at the end.
    if (operand.views.empty()) return std::unexpected(ExpansionError{ExpansionError::InvalidOperatorPlan{}});
    input_formats.push_back(format_of(builder, operand.views.front()));
  }
  call::KernelRequirements requirements(kernel, input_formats, output_format);
  graph::KernelRun run =
      make_kernel_run(provenance, kernel, std::move(operands), std::move(output), std::move(requirements));
  // The list and the run hold the same pointer, so later runs that match share this record rather
  // than a copy.
  builder.metadata.push_back(run.metadata);
  return run;
}

}  // namespace zur_codegen::low::expand::primitive
