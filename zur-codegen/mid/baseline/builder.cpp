/*
 * Compiles the planner state's members once per cost model, using the definitions that
 * plan_selection.hpp and repeat_planning.hpp supply.
 */
#include "zur-codegen/mid/baseline/builder.hpp"

#include "zur-codegen/mid/baseline/plan_selection.hpp"
#include "zur-codegen/mid/baseline/repeat_planning.hpp"

namespace zur_codegen::mid::baseline {

template struct Builder<estimate::cycles::Zur21CostModel>;
template struct Builder<estimate::cycles::MemoizedCostModel<estimate::cycles::Zur21CostModel>>;

}  // namespace zur_codegen::mid::baseline
