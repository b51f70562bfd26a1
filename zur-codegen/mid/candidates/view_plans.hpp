// Plans for slices and views, which run no tile kernel: the result re-indexes
// the operand. A split-heads view may write its result straight into the
// layout its attention consumer reads, deferring the view to that consumer.
#pragma once

#include <span>
#include <vector>

#include "zur-codegen/graph/axis_slice.hpp"
#include "zur-codegen/graph/tensor_shape.hpp"
#include "zur-codegen/graph/view/axis_factor_view.hpp"
#include "zur-codegen/mid/layout/layout.hpp"
#include "zur-codegen/mid/layout/tensor_type.hpp"
#include "zur-codegen/mid/operator/operator_plan.hpp"
#include "zur-codegen/mid/pipeline_config.hpp"

namespace zur_codegen::mid::candidates {

// Two plans, in the input's layout and on the output's row grid, appended
// without a duplicate check.
void append_slice_plans(const graph::AxisSlice& slice, const layout::TensorType& input, const graph::TensorShape& output,
                        const PipelineConfig& config, std::vector<op::OperatorPlan>& plans);

// The split-heads plans into the direct consumer layouts (or the attention
// query, key and value layouts), then, when those do not apply or the list
// is still empty, the generic plan on row grids.
void append_view_plans(const graph::view::AxisFactorView& view, const layout::TensorType& input,
                       const graph::TensorShape& output, const PipelineConfig& config,
                       std::span<const layout::Layout> direct_consumer_layouts, std::vector<op::OperatorPlan>& plans);

}  // namespace zur_codegen::mid::candidates
