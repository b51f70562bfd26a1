/*
 * Builds the format into which both the chosen plan and the capacity trials convert a result, and
 * holds the compiled bodies of `normalise_result` for the plain and the memoized cost model.
 */
#include "zur-codegen/mid/baseline/result_normalisation.hpp"

#include "zur-codegen/mid/baseline/canonical.hpp"

namespace zur_codegen::mid::baseline {

layout::TensorFormat canonical_result_format(const lowering::LoweringState& state, MidValueId value,
                                             const graph::TensorShape& shape, const PipelineConfig& config) {
  // Taken from the value as the plan left it, so the conversion changes only the layout.
  const layout::Precision precision = state.value(value).tensor_type.format.precision;
  return layout::TensorFormat{precision, canonical(shape.dims, precision, config.tile_count, config.capacity_baseline)};
}

// Each instantiation pairs with an `extern template` declaration in the header; keep the two lists
// in step.
template void normalise_result(const graph::Operation&, const graph::TensorShape&, const Recipe&,
                               const PipelineConfig&, const estimate::cycles::Zur21CostModel&, ValueMap&,
                               lowering::LoweringState&, std::vector<MidOperation>&);
template void normalise_result(const graph::Operation&, const graph::TensorShape&, const Recipe&,
                               const PipelineConfig&,
                               const estimate::cycles::MemoizedCostModel<estimate::cycles::Zur21CostModel>&,
                               ValueMap&, lowering::LoweringState&, std::vector<MidOperation>&);

}  // namespace zur_codegen::mid::baseline
