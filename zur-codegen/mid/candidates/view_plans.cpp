/*
 * Appends plans for slices and views to a caller's list; the plans for one operation differ in the
 * layouts they ask for, not in the work they dispatch. Both entry points pick an input and an
 * output layout and let one helper wrap them in a View dispatch with a fresh output. A view that
 * splits heads first tries the layouts its consumer reads and marks those plans as deferred. Other
 * views fall back to row grids, and get no plan when a needed grid does not exist.
 */
#include "zur-codegen/mid/candidates/view_plans.hpp"

#include <algorithm>
#include <variant>

#include "zur-codegen/mid/candidates/row_grid.hpp"
#include "zur-common/checked.hpp"

namespace zur_codegen::mid::candidates {
namespace {

using layout::ElementOrder;
using layout::TensorFormat;

// The result starts without a deferred output; append_view_plans fills that in afterwards for
// split heads.
op::OperatorPlan reindexing_plan(op::MidOperator op, const TensorFormat& input, const TensorFormat& output) {
  return op::OperatorPlan{.op = std::move(op),
                          .dispatch = op::OperatorDispatch{op::OperatorDispatch::View{}},
                          .requirements = op::StorageRequirements{.inputs = {plain_requirement(input)},
                                                                  .output = plain_requirement(output),
                                                                  .output_aliasing = op::OutputAliasing{op::OutputAliasing::Fresh{}},
                                                                  .distinct_elements = {}},
                          .deferred_output = std::nullopt};
}

// The bounds on the output guard attention_operand_layouts: at least one head keeps its division
// by the head count defined, and the 65535 limit lets that count fit in 16 bits.
bool splits_heads(const graph::view::AxisFactorView& view, const layout::TensorType& input,
                  const graph::TensorShape& output) {
  return view.split_axis == 2 && view.merge_axis == 0 && !view.reversed &&
         !std::holds_alternative<layout::Precision::F8F143>(input.format.precision.value) && output.rank() == 3 &&
         output.dims[0] >= 1 && output.dims[0] <= 65535 && output.dims[1] <= 65535;
}

// The query, key and value layouts of the attention plans for B heads of R rows.
std::vector<layout::Layout> attention_operand_layouts(const graph::TensorShape& output, std::uint16_t tile_count) {
  const auto heads = static_cast<std::uint16_t>(output.dims[0]);
  const std::uint32_t rows = output.dims[1];
  // With 64 tiles, 4 heads and 100 rows, each head gets 16 tiles, so the query grid is min(16,
  // 100) = 16 and the key grid is min(16, 2) = 2. With more heads than tiles this is 0, both grids
  // are 0 and no layout is returned.
  const std::uint32_t per_head = tile_count / heads;
  const auto query_grid = static_cast<std::uint16_t>(std::min(per_head, rows));
  const auto key_grid = static_cast<std::uint16_t>(std::min(per_head, zur_common::div_ceil(rows, 64u)));
  std::vector<layout::Layout> layouts;
  if (query_grid > 0) {
    auto query = layout::Layout::attention_output(heads, query_grid);
    query.order = ElementOrder{ElementOrder::Amp{layout::AmpOrder::Left}};
    layouts.push_back(std::move(query));
  }
  if (key_grid > 0) {
    layouts.push_back(layout::Layout::attention_key(heads, key_grid));
    auto values = layout::Layout::attention_key(heads, key_grid);
    values.order = ElementOrder{ElementOrder::BlockMajor{
        layout::BlockMajorOrder{layout::BlockMajorOrder::Matrix{.row_block = 64, .column_block = 16}}}};
    layouts.push_back(std::move(values));
  }
  return layouts;
}

}  // namespace

void append_slice_plans(const graph::AxisSlice& slice, const layout::TensorType& input, const graph::TensorShape& output,
                        const PipelineConfig& config, std::vector<op::OperatorPlan>& plans) {
  std::vector<layout::Layout> layouts{input.format.layout};
  // When no row grid exists for the output, the plan in the input's own layout is the only one
  // appended.
  if (auto grid = row_grid(output, config.tile_count, 2)) layouts.push_back(std::move(*grid));
  for (auto& l : layouts) {
    const TensorFormat format{input.format.precision, std::move(l)};
    plans.push_back(reindexing_plan(op::MidOperator{op::MidOperator::Slice{slice}}, format, format));
  }
}

void append_view_plans(const graph::view::AxisFactorView& view, const layout::TensorType& input,
                       const graph::TensorShape& output, const PipelineConfig& config,
                       std::span<const layout::Layout> direct_consumer_layouts, std::vector<op::OperatorPlan>& plans) {
  const op::MidOperator op{op::MidOperator::View{view}};
  const bool split_heads = splits_heads(view, input, output);
  if (split_heads) {
    std::vector<layout::Layout> layouts(direct_consumer_layouts.begin(), direct_consumer_layouts.end());
    // The attention layouts are a substitute for missing consumer layouts and are never mixed with
    // them.
    if (layouts.empty()) layouts = attention_operand_layouts(output, config.tile_count);
    for (auto& l : layouts) {
      op::OperatorPlan plan = reindexing_plan(op, input.format, TensorFormat{input.format.precision, std::move(l)});
      plan.deferred_output = op::DeferredOutputPlan{.source_input = 0, .transform = view};
      // The search covers the whole list, so plans the caller had already collected also count as
      // repeats.
      if (std::find(plans.begin(), plans.end(), plan) == plans.end()) plans.push_back(std::move(plan));
    }
  }
  // Plans present on entry count here too, so a split-heads view reaches the row grids below only
  // if the list is still empty.
  if (split_heads && !plans.empty()) return;

  const std::uint16_t input_axis = input.shape.rank() == 1 ? 1 : 2;
  std::optional<layout::Layout> input_layout = input.format.layout;
  // A linear input is moved to a row grid; any other input keeps the layout it has, which avoids
  // asking for a conversion.
  if (input.format.layout.tiling.is_linear()) input_layout = row_grid(input.shape, config.tile_count, input_axis);
  auto output_layout = row_grid(output, config.tile_count, output.rank() == 1 ? 1 : 2);
  if (!input_layout || !output_layout) return;
  plans.push_back(reindexing_plan(op, TensorFormat{input.format.precision, std::move(*input_layout)},
                                  TensorFormat{input.format.precision, std::move(*output_layout)}));
}

}  // namespace zur_codegen::mid::candidates
