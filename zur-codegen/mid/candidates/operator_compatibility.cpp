/*
 * Reduces a plan to the traits that must agree before two plans can be compared, and feeds those
 * traits to a hasher. `of` copies formats from the plan's requirements and adds grid details from
 * its dispatch. `hash_append` walks the same fields in a fixed order, so equal summaries produce
 * the same sequence.
 */
#include "zur-codegen/mid/candidates/operator_compatibility.hpp"

#include <variant>

#include "zur-codegen/mid/layout/hasher.hpp"
#include "zur-codegen/mid/operator/reduction_staging.hpp"

namespace zur_codegen::mid::candidates {

OperatorCompatibility OperatorCompatibility::of(const op::OperatorPlan& plan) {
  OperatorCompatibility c;
  for (const auto& input : plan.requirements.inputs) {
    const auto& format = input.format;
    c.inputs.emplace_back(format.precision, format.layout.order, format.layout.memory_class, input.local_staging);
  }
  const auto& output = plan.requirements.output.format;
  std::vector<OutputAxis> axes;
  // Block sizes and partition counts are left out, so plans that differ only in those still get
  // equal summaries.
  for (const auto& a : output.layout.tiling.axes) axes.emplace_back(a.axis, a.padding_groups, a.shard_padding_multiple);
  c.output = Output{output.precision, output.layout.order, output.layout.memory_class, std::move(axes)};
  if (const auto* blocked = std::get_if<op::OperatorDispatch::BlockedGemm>(&plan.dispatch.value)) {
    c.orientation = blocked->orientation;
    if (const auto* grid = std::get_if<op::GemmDistribution::ParallelReduction>(&blocked->distribution.value)) {
      c.inner_partitions = grid->inner_partitions;
      c.reduction_staging = grid->reduction_staging;
      c.result_partitions = std::make_pair(grid->result_row_partitions, grid->result_column_partitions);
    } else {
      // Recording 1 instead of leaving the field empty keeps such a blocked GEMM distinct from a
      // plan that is no blocked GEMM.
      c.inner_partitions = 1;
    }
  }
  return c;
}

void hash_append(layout::Hasher& h, const OperatorCompatibility& compatibility) {
  // The presence word goes in first, so an empty optional and a present zero give different
  // sequences.
  const auto optional_word = [&h](const auto& value, auto word) {
    h.word(value.has_value());
    if (value) word(*value);
  };
  // The length prefix keeps the end of a variable-length list from blending into the fields that
  // follow it.
  h.word(compatibility.inputs.size());
  for (const auto& [precision, order, memory_class, staging] : compatibility.inputs) {
    hash_append(h, precision);
    hash_append(h, order);
    hash_append(h, memory_class);
    h.word(static_cast<std::uint64_t>(staging));
  }
  const auto& [precision, order, memory_class, axes] = compatibility.output;
  hash_append(h, precision);
  hash_append(h, order);
  hash_append(h, memory_class);
  h.word(axes.size());
  for (const auto& [axis, padding_groups, padding_multiple] : axes) {
    hash_append(h, axis);
    h.word(padding_groups);
    h.word(padding_multiple);
  }
  optional_word(compatibility.orientation, [&h](op::GemmOrientation o) { h.word(static_cast<std::uint64_t>(o)); });
  optional_word(compatibility.inner_partitions, [&h](std::uint16_t n) { h.word(n); });
  optional_word(compatibility.reduction_staging, [&h](const op::ReductionStaging& s) { hash_append(h, s); });
  optional_word(compatibility.result_partitions, [&h](const std::pair<std::uint16_t, std::uint16_t>& p) {
    h.word(p.first);
    h.word(p.second);
  });
}

}  // namespace zur_codegen::mid::candidates
