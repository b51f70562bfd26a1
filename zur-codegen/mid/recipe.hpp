// The choices that steer one lowering of a graph beyond the configuration
// (plans fixed per operation, open boundaries, early casts and the switches of
// the mid-level rewrites), and what one lowering returns. A recipe is the unit
// of the local plan search, which compares recipes by value.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "zur-codegen/graph/ids.hpp"
#include "zur-codegen/mid/mid_program.hpp"
#include "zur-codegen/mid/operator/operator_plan.hpp"

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::mid::baseline {

// The empty recipe is the plain baseline.
struct Recipe {
  // Applied unchanged; such an operation is not planned again.
  std::map<graph::OperationId, op::OperatorPlan> plans;
  std::set<graph::OperationId> open_boundaries;
  // Operations whose inputs are converted before the operator.
  std::set<graph::OperationId> early_casts;
  // When present, the distributed packing rewrite runs with this row count.
  std::optional<std::uint16_t> packing_rows;
  // When 2 or more, the overlapped-reductions rewrite runs with this count.
  std::uint64_t parallel_reductions = 0;
  bool disjoint_copy_sources = false;

  friend bool operator==(const Recipe&, const Recipe&) = default;
};

// One lowering's result: the planned and analysed program, the recipe as it
// was applied (completed by the planner's own choices), and the candidate
// plans of every operation the planner chose itself.
struct Baseline {
  MidProgram program;
  Recipe recipe;
  std::map<graph::OperationId, std::vector<op::OperatorPlan>> alternatives;
};

void write_debug(zur_common::DebugWriter& w, const Recipe& recipe);

}  // namespace zur_codegen::mid::baseline
