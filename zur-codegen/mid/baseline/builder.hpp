// The planner's state for one lowering of a graph: the program values being
// created, the effective recipe, which program value stands for each graph
// value, the candidate plans of every operation the planner chose itself,
// and how many instances of a repeat body's iterated arguments coexist.
// `region` plans the operations of one region in order (the whole graph, or
// a repeat body, recursively), choosing each operation's cheapest plan under
// a four-figure key. A Builder belongs to one call on one thread; only the
// cost model is shared. `region` and `plan_operator` are defined in
// plan_selection.hpp, `repeat` in repeat_planning.hpp.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <vector>

#include "zur-codegen/estimate/cycles/cost_model.hpp"
#include "zur-codegen/estimate/cycles/memoized_cost_model.hpp"
#include "zur-codegen/estimate/cycles/zur21_cost_model.hpp"
#include "zur-codegen/graph/compute_graph.hpp"
#include "zur-codegen/graph/ids.hpp"
#include "zur-codegen/graph/operation.hpp"
#include "zur-codegen/graph/tensor_shape.hpp"
#include "zur-codegen/mid/candidates/demand/output_demands.hpp"
#include "zur-codegen/mid/candidates/search/candidate_search.hpp"
#include "zur-codegen/mid/layout/precision.hpp"
#include "zur-codegen/mid/lowering/lowering_state.hpp"
#include "zur-codegen/mid/lowering_error.hpp"
#include "zur-codegen/mid/mid_operation.hpp"
#include "zur-codegen/mid/operator/operator_plan.hpp"
#include "zur-codegen/mid/pipeline_config.hpp"
#include "zur-codegen/mid/recipe.hpp"

namespace zur_codegen::mid::baseline {

using ValueMap = std::map<graph::ValueId, MidValueId>;

// How plan selection ranks candidates. `Standard` is the planner's own
// choice. `ExchangeLean` is for a program whose standard plan the back end
// could not fit into a tile (its exchange tables over their budget, or its
// storage out of SRAM): results are handed to their consumers as produced
// instead of through their canonical layout, and each operation takes the
// plan that needs the fewest operand conversions, then the least memory
// counting its exchange rows as memory. Those rows live in the same SRAM as
// the tensors, and every conversion adds exchange rows and staging storage.
enum class PlanSelection : std::uint8_t { Standard, ExchangeLean };
using ShapeMap = std::map<graph::ValueId, graph::TensorShape>;

// What the operations of one region share while it is walked.
struct RegionContext {
  std::span<const graph::ValueId> outputs;
  // The precision each output leaves the region in, where it is fixed
  // beforehand (a repeat body's yields take their carried value's); empty
  // for the top-level region, whose outputs keep what their plans write.
  std::span<const layout::Precision> output_precisions;
  const ShapeMap& shapes;
  candidates::search::ValueUses uses;
  candidates::demand::OutputDemands demands;
};

template <estimate::cycles::CostModel M>
struct Builder {
  lowering::LoweringState state;
  // Starts as the caller's recipe; planning adds plans and early casts.
  Recipe recipe;
  const graph::ComputeGraph& graph;
  // The effective configuration.
  const PipelineConfig& config;
  const M& cost_model;
  ValueMap value_map;
  // The filtered candidates of every operation whose plan was chosen here.
  std::map<graph::OperationId, std::vector<op::OperatorPlan>> alternatives;
  // Instances of a value that exist at once; absent counts once.
  std::map<MidValueId, std::uint32_t> multiplicities;
  // Time before memory in the cost key: the caller's recipe had a plan or an open boundary.
  bool recipe_guided = false;
  // Exchange-lean selection (`PlanSelection::ExchangeLean`): a result stays
  // in the layout its plan wrote unless it leaves the region, and the key
  // of `lean_cost_key` ranks the candidates.
  bool exchange_lean = false;

  // Plans `operations` in order and returns the region's operation list.
  // Every value the region reads from outside must be in `value_map`;
  // `output_precisions`, when given, holds one entry per output. On an
  // error, what earlier operations changed stays changed.
  std::expected<std::vector<MidOperation>, LoweringError> region(
      std::span<const graph::Operation> operations, std::span<const graph::ValueId> outputs, const ShapeMap& shapes,
      std::span<const layout::Precision> output_precisions = {});

  // Plans a graph repeat: its body once, its outer operands converted to the
  // formats the body settled on, and one `Repeat` operation appended.
  std::expected<void, LoweringError> repeat(const graph::Operation& operation, std::vector<MidOperation>& operations);

  // Chooses, applies and normalises the plan of one non-repeat operation.
  std::expected<void, LoweringError> plan_operator(const graph::Operation& operation,
                                                   std::span<const graph::Operation> later,
                                                   const RegionContext& context, std::vector<MidOperation>& operations);
};

// The two models the compiler uses are instantiated once, in builder.cpp.
extern template struct Builder<estimate::cycles::Zur21CostModel>;
extern template struct Builder<estimate::cycles::MemoizedCostModel<estimate::cycles::Zur21CostModel>>;

}  // namespace zur_codegen::mid::baseline
