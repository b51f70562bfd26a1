// The last step of planning one operation: its result brought into the
// canonical layout of its shape (keeping its precision), so that the next
// operation starts from a known format, unless the recipe leaves the
// operation an open boundary.
#pragma once

#include <utility>
#include <vector>

#include "zur-codegen/estimate/cycles/cost_model.hpp"
#include "zur-codegen/estimate/cycles/memoized_cost_model.hpp"
#include "zur-codegen/estimate/cycles/zur21_cost_model.hpp"
#include "zur-codegen/graph/operation.hpp"
#include "zur-codegen/graph/tensor_shape.hpp"
#include "zur-codegen/mid/baseline/builder.hpp"
#include "zur-codegen/mid/layout/tensor_format.hpp"
#include "zur-codegen/mid/lowering/ensure_format.hpp"
#include "zur-codegen/mid/lowering/lowering_state.hpp"
#include "zur-codegen/mid/mid_operation.hpp"
#include "zur-codegen/mid/pipeline_config.hpp"
#include "zur-codegen/mid/recipe.hpp"

namespace zur_codegen::mid::baseline {

// The canonical format of a result of `shape` in the precision of `value`.
layout::TensorFormat canonical_result_format(const lowering::LoweringState& state, MidValueId value,
                                             const graph::TensorShape& shape, const PipelineConfig& config);

// Maps the result of `operation` to its canonical copy, appending the conversion to `operations`.
template <estimate::cycles::CostModel M>
void normalise_result(const graph::Operation& operation, const graph::TensorShape& output_shape, const Recipe& recipe,
                      const PipelineConfig& config, const M& model, ValueMap& value_map,
                      lowering::LoweringState& state, std::vector<MidOperation>& operations) {
  if (recipe.open_boundaries.contains(operation.id)) return;
  const graph::ValueId result = operation.results[0];
  const MidValueId current = value_map.at(result);
  layout::TensorFormat target = canonical_result_format(state, current, output_shape, config);
  value_map.insert_or_assign(result, lowering::ensure_format(current, std::move(target),
                                                             op::OperandMaterialization::Complete, false, operation.id,
                                                             model, state, operations));
}

// The two models the compiler uses are instantiated once, in result_normalisation.cpp.
extern template void normalise_result(const graph::Operation&, const graph::TensorShape&, const Recipe&,
                                      const PipelineConfig&, const estimate::cycles::Zur21CostModel&, ValueMap&,
                                      lowering::LoweringState&, std::vector<MidOperation>&);
extern template void normalise_result(const graph::Operation&, const graph::TensorShape&, const Recipe&,
                                      const PipelineConfig&,
                                      const estimate::cycles::MemoizedCostModel<estimate::cycles::Zur21CostModel>&,
                                      ValueMap&, lowering::LoweringState&, std::vector<MidOperation>&);

}  // namespace zur_codegen::mid::baseline
