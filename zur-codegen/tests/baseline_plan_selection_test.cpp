/*
 * Checks how a lowering picks one plan per operation, using a table-driven cost model whose
 * callbacks dictate what a plan costs. The PlanSelection fixture lowers a chain of two GELUs once
 * to learn the candidates of the first, and tests then assign figures to them by position. The
 * exchange-lean tests price plans by a property instead, such as whether they read the canonical
 * layout. Where the state after planning matters, a test drives Builder directly: create_inputs
 * fills its state and value map before region plans the operations.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "baseline_test_support.hpp"
#include "zur-codegen/mid/baseline/canonical.hpp"
#include "zur-codegen/mid/baseline/cost_key.hpp"
#include "zur-codegen/mid/baseline/lower.hpp"
#include "zur-codegen/mid/ownership.hpp"
#include "zur-common/debug.hpp"

namespace baseline_plan_selection_test {

namespace {

using namespace baseline_test;
using mid::LoweringError;
using mid::baseline::Recipe;
using mid::op::OperatorPlan;

// "x" [rows, columns] -> gelu -> gelu, on 64 tiles, "x" in its canonical layout.
struct GeluChain {
  graph::ComputeGraph graph;
  mid::PipelineConfig config{64};
  graph::ValueId x;
  // The format in which the chain's input arrives by default. It is kept apart from the
  // configuration, so it still means the canonical one after a test has given the input another
  // format.
  TensorFormat canonical;

  explicit GeluChain(std::uint32_t rows = 64, std::uint32_t columns = 64)
      : canonical{f16(), mid::baseline::canonical(std::vector<std::uint32_t>{rows, columns}, f16(), 64, false)} {
    x = *graph.host_input("x", graph::TensorShape{rows, columns});
    const auto y = *graph.gelu(x);
    (void)graph.set_outputs({*graph.gelu(y)});
    // Given as an explicit format, not as an automatic input, so the starting layout is known to
    // the tests.
    config = std::move(config).with_input(x, canonical);
  }

  std::expected<mid::baseline::Baseline, LoweringError> lower(const TableModel& model, const Recipe& recipe = {}) const {
    return mid::baseline::lower(graph, config, model, recipe);
  }
};

// Figures per plan, by position in a list of plans; the rest get `rest`.
struct Figures {
  std::uint64_t cycles = 0;
  std::uint64_t memory = 0;
};
// Builds a model in which only the given figures matter. The list of figures must not be longer
// than the list of plans: a plan that is not found gets the index plans.size(), which has to lie
// past the figures to fall through to the rest.
TableModel scripted(const std::vector<OperatorPlan>& plans, std::vector<Figures> figures, Figures rest) {
  TableModel model;
  // Relayouts are free, so converting operands or results cannot tip the choice between plans.
  model.relayout = [](const Layout&, const Layout&) { return RearrangementCost{0, 0}; };
  // Captures by value, since the model is used after this function and its arguments are gone.
  model.implement = [=](const OperatorPlan& plan, auto, const auto&) -> std::shared_ptr<const mid::MidProgram> {
    const auto found = std::find(plans.begin(), plans.end(), plan);
    const auto index = static_cast<std::size_t>(found - plans.begin());
    const Figures f = index < figures.size() ? figures[index] : rest;
    // The program carries nothing but its two totals, which is enough for the choice.
    auto program = std::make_shared<mid::MidProgram>();
    program->estimated_cycles = f.cycles;
    program->peak_memory.total = f.memory;
    return program;
  };
  return model;
}

class PlanSelection : public ::testing::Test {
 protected:
  // Learns the candidates from a run with the plain table model. Their order is what the scripted
  // figures refer to, and at least two are needed for a choice between positions 0 and 1 to mean
  // anything.
  void SetUp() override {
    const auto first = chain.lower(TableModel{});
    ASSERT_TRUE(first.has_value()) << first.error().message();
    candidates = first->alternatives.at(graph::OperationId{0});
    ASSERT_GE(candidates.size(), 2u) << zur_common::debug_string(candidates);
  }
  GeluChain chain;
  std::vector<OperatorPlan> candidates;
};

TEST_F(PlanSelection, KeyOrderFollowsTheRecipe) {
  // The first two candidates pull in opposite directions. By memory the first wins with 500
  // against 900, by cycles the second with 50 against 100. The others cost 1000 in both and lose
  // either way.
  const auto model = scripted(candidates, {{100, 500}, {50, 900}}, {1000, 1000});
  const auto plain = chain.lower(model);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->recipe.plans.at(graph::OperationId{0}), candidates[0]) << "memory first";
  // An open boundary anywhere makes every operation choose by cycles first.
  Recipe guided;
  // The boundary belongs to operation 1, yet the check below looks at operation 0: the switch to
  // cycles first holds for the whole recipe, not just for the operation named in it.
  guided.open_boundaries.insert(graph::OperationId{1});
  const auto timed = chain.lower(model, guided);
  ASSERT_TRUE(timed.has_value());
  EXPECT_EQ(timed->recipe.plans.at(graph::OperationId{0}), candidates[1]) << "cycles first";
}

TEST_F(PlanSelection, EqualKeysKeepTheEarlierCandidate) {
  // With an empty list of figures each plan costs 7 and 7, so only the order of the candidates is
  // left to decide.
  const auto model = scripted(candidates, {}, {7, 7});
  const auto lowered = chain.lower(model);
  ASSERT_TRUE(lowered.has_value());
  EXPECT_EQ(lowered->recipe.plans.at(graph::OperationId{0}), candidates[0]);
  EXPECT_TRUE(lowered->recipe.early_casts.empty());
}

TEST_F(PlanSelection, NoImplementableCandidateIsNoCandidate) {
  TableModel model;
  // A null program says that a plan cannot be implemented. With each candidate dropped that way,
  // the error names operation 0, the first one to be planned.
  model.implement = [](const auto&, auto, const auto&) { return nullptr; };
  const auto lowered = chain.lower(model);
  ASSERT_FALSE(lowered.has_value());
  EXPECT_EQ(lowered.error(), LoweringError{LoweringError::NoCandidate{graph::OperationId{0}}});
  EXPECT_EQ(lowered.error().message(), LoweringError{LoweringError::NoCandidate{graph::OperationId{0}}}.message());
}

TEST_F(PlanSelection, ResultsAreNormalisedToTheirCanonicalLayoutUnlessOpenBoundaries) {
  const auto canonical = mid::baseline::canonical(std::vector<std::uint32_t>{64, 64}, f16(), 64, false);
  for (const bool open : {false, true}) {
    Recipe recipe;
    // Opens the last operation as well, whose result is the output of the graph. A boundary named
    // in the recipe is honoured there too, and the result keeps the layout its plan writes.
    if (open) recipe.open_boundaries = {graph::OperationId{0}, graph::OperationId{1}};
    mid::baseline::Builder<TableModel> builder{.state = {},
                                               .recipe = recipe,
                                               .graph = chain.graph,
                                               .config = chain.config,
                                               .cost_model = TableModel{},
                                               .value_map = {},
                                               .alternatives = {},
                                               .multiplicities = {},
                                               .recipe_guided = open};
    // Has to come before region, which finds the operands of the operations through the value map
    // filled here.
    ASSERT_TRUE(mid::baseline::create_inputs(chain.graph, chain.config, builder.state, builder.value_map));
    const auto operations = builder.region(chain.graph.operations, chain.graph.outputs, chain.graph.shapes);
    ASSERT_TRUE(operations.has_value());
    for (const auto& operation : chain.graph.operations) {
      const auto& result = builder.state.value(builder.value_map.at(operation.results[0]));
      const auto& plan = builder.recipe.plans.at(operation.id);
      // The same value is checked in both rounds: with open boundaries it has the layout the plan
      // writes, otherwise the canonical one, whichever plan was chosen.
      EXPECT_EQ(result.tensor_type.format.layout, open ? plan.requirements.output.format.layout : canonical) << open;
    }
  }
}

TEST_F(PlanSelection, UnresolvableImplementationIsInvalidImplementation) {
  TableModel model;
  // Priced like any other, but its output names no value of its own.
  model.implement = [](const auto&, auto, const auto&) {
    auto program = std::make_shared<mid::MidProgram>();
    // The program has no values at all, so an output numbered 99 cannot be matched to one. The
    // fault shows only when the chosen plan is expanded, hence a different error from the one for
    // plans without an implementation.
    program->outputs = {MidValueId{99}};
    return program;
  };
  const auto lowered = chain.lower(model);
  ASSERT_FALSE(lowered.has_value());
  EXPECT_EQ(lowered.error(), LoweringError{LoweringError::InvalidImplementation{}});
}

// Exchange-lean selection, on the chain whose "x" arrives canonical.
class ExchangeLeanSelection : public ::testing::Test {
 protected:
  using Figure = std::function<std::optional<Figures>(const OperatorPlan&)>;

  // A model pricing each plan by `figure`, exchange rows in `memory`'s
  // place being given by `rows`; no figure means no implementation.
  static TableModel priced(Figure figure, std::function<std::uint64_t(const OperatorPlan&)> rows) {
    TableModel model;
    model.implement = [=](const OperatorPlan& plan, auto, const auto&) -> std::shared_ptr<const mid::MidProgram> {
      const auto f = figure(plan);
      // Passes a missing figure on as a null program, which takes the plan out of the choice.
      if (!f) return nullptr;
      auto program = std::make_shared<mid::MidProgram>();
      program->estimated_cycles = f->cycles;
      program->peak_memory.total = f->memory;
      // Rows are kept apart from the memory total, so a test can set one without moving the other.
      program->peak_memory.exchange_rows = rows(plan);
      return program;
    };
    return model;
  }

  std::expected<mid::baseline::Baseline, LoweringError> lean(const TableModel& model, const Recipe& recipe = {}) {
    return mid::baseline::lower(chain.graph, chain.config, model, recipe, mid::baseline::PlanSelection::ExchangeLean);
  }

  // Compares the whole format, precision as well as layout, with the one the chain started from.
  bool reads_canonical(const OperatorPlan& plan) const {
    return plan.requirements.inputs[0].format == chain.canonical;
  }

  // Counts the conversions left in the finished program, so it measures what the choice of plans
  // led to and not what was estimated on the way.
  static std::size_t conversions(const mid::MidProgram& program) {
    return static_cast<std::size_t>(std::ranges::count_if(program.operations, [](const mid::MidOperation& operation) {
      return std::holds_alternative<mid::op::ConversionPlan>(operation.kind.value);
    }));
  }

  // Wide enough for several layouts on 64 tiles.
  GeluChain chain{256, 1024};
};

TEST_F(ExchangeLeanSelection, PlansNeedingFewerConversionsWinOverSmallerOnes) {
  // Every plan that reads its operand in another layout is the smaller one.
  const auto model = priced([this](const OperatorPlan& plan) -> std::optional<Figures> {
    // Cycles are equal on both sides. Memory alone therefore separates the plans, 1 against 1000,
    // and pulls the standard selection away from the canonical layout.
    return reads_canonical(plan) ? Figures{10, 1000} : Figures{10, 1};
  }, [](const OperatorPlan&) { return 0; });
  const auto standard = chain.lower(model);
  ASSERT_TRUE(standard.has_value()) << standard.error().message();
  EXPECT_FALSE(reads_canonical(standard->recipe.plans.at(graph::OperationId{0}))) << "memory first";
  EXPECT_GT(conversions(standard->program), 0u);

  const auto lowered = lean(model);
  ASSERT_TRUE(lowered.has_value()) << lowered.error().message();
  // Covers the second GELU too: its operand is the canonical result of the first, so it can also
  // be read without a conversion.
  for (const auto& [id, plan] : lowered->recipe.plans) EXPECT_TRUE(reads_canonical(plan)) << id.index;
  EXPECT_EQ(conversions(lowered->program), 0u);
}

TEST(ExchangeLeanKey, RanksConversionsThenMemoryWithExchangeRows) {
  using mid::baseline::lean_cost_key;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* name;
    // The smaller key wins. In most pairs the better one has more cycles, so a key that ranked
    // cycles too early would fail.
    mid::baseline::CostKey better;
    mid::baseline::CostKey worse;
  };
  // Arguments: conversions, cycles, memory, rows, allocation.
  const Case cases[] = {
      {"fewer conversions beat less memory", lean_cost_key(0, 90, 1000, 0, 0), lean_cost_key(1, 10, 1, 0, 0)},
      {"exchange rows count as memory", lean_cost_key(1, 90, 900, 0, 0), lean_cost_key(1, 10, 500, 600, 0)},
      {"then the allocation figure", lean_cost_key(1, 90, 500, 100, 10), lean_cost_key(1, 10, 600, 0, 20)},
      {"cycles last", lean_cost_key(1, 10, 500, 100, 10), lean_cost_key(1, 90, 550, 50, 10)},
      {"memory and rows saturate", lean_cost_key(1, 10, kMax - 1, 0, 0), lean_cost_key(1, 5, kMax, 7, 0)},
  };
  // In the second case memory and rows add up to 900 against 1100. In the third and fourth the
  // sums tie at 600, which leaves the decision to the allocation figure and then to the cycles. In
  // the last, kMax plus 7 must stay at kMax; if it wrapped round to 6, the worse key would win.
  for (const Case& c : cases) EXPECT_LT(c.better, c.worse) << c.name;
}

TEST_F(ExchangeLeanSelection, ResultsReachConsumersAsProducedAndTheRecipeSaysSo) {
  // "x" arrives in the layout of a plan that does not read it canonically,
  // so the first gelu writes a result that is not canonical either.
  const auto first = chain.lower(TableModel{});
  ASSERT_TRUE(first.has_value());
  const auto& plans = first->alternatives.at(graph::OperationId{0});
  const auto other = std::ranges::find_if(plans, [&](const OperatorPlan& plan) { return !reads_canonical(plan); });
  // Guards the dereference below: without a plan that reads another layout there is nothing to set
  // up.
  ASSERT_NE(other, plans.end());
  chain.config = std::move(chain.config).with_input(chain.x, other->requirements.inputs[0].format);

  const auto lowered = lean(TableModel{});
  ASSERT_TRUE(lowered.has_value()) << lowered.error().message();
  const auto& produced = lowered->recipe.plans.at(graph::OperationId{0}).requirements.output.format;
  // If the first result were canonical after all, the next check would also pass for a lowering
  // that normalises results, and would prove nothing.
  ASSERT_NE(produced, chain.canonical);
  EXPECT_EQ(lowered->recipe.plans.at(graph::OperationId{1}).requirements.inputs[0].format, produced);
  // The second gelu's result is the program's output and stays canonical.
  EXPECT_EQ(lowered->recipe.open_boundaries, std::set<graph::OperationId>{graph::OperationId{0}});

  // The effective recipe plans the same program again.
  const auto again = chain.lower(TableModel{}, lowered->recipe);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(again->recipe.plans, lowered->recipe.plans);
  // Asserted first, because the loop indexes both lists with the same position.
  ASSERT_EQ(again->program.values.size(), lowered->program.values.size());
  for (std::size_t v = 0; v < again->program.values.size(); ++v) {
    // Compares the types of the values, so a boundary that was lost on the way would show as a
    // different layout. The second run uses the standard selection; the recipe alone must carry
    // what the lean one decided.
    EXPECT_EQ(again->program.values[v].tensor_type, lowered->program.values[v].tensor_type) << v;
  }
}

// Two GELUs read the same automatic parameter. The first one planned settles its layout, and from
// then on the parameter no longer counts as automatic, so the second cannot change it again.
TEST(PlanSelectionParameters, FirstConsumerRetargetsAnAutomaticParameter) {
  graph::ComputeGraph graph;
  const auto p = *graph.parameter("p", graph::TensorShape{64, 64});
  const auto a = *graph.gelu(p);
  const auto b = *graph.gelu(p);
  (void)graph.set_outputs({a, b});
  const auto config = mid::PipelineConfig(64).with_automatic_input(p, f16());
  const TableModel model;
  mid::baseline::Builder<TableModel> builder{.state = {},
                                             .recipe = {},
                                             .graph = graph,
                                             .config = config,
                                             .cost_model = model,
                                             .value_map = {},
                                             .alternatives = {},
                                             .multiplicities = {},
                                             .recipe_guided = false};
  ASSERT_TRUE(mid::baseline::create_inputs(graph, config, builder.state, builder.value_map));
  // A copy taken before planning, since region rewrites the type of this value.
  const auto original = builder.state.value(MidValueId{0}).tensor_type;
  ASSERT_TRUE(builder.state.automatic_inputs.contains(MidValueId{0}));
  const auto operations = builder.region(graph.operations, graph.outputs, graph.shapes);
  ASSERT_TRUE(operations.has_value()) << operations.error().message();
  EXPECT_TRUE(builder.state.automatic_inputs.empty());

  // Rebuilds the expected layout by hand: the original type with the element order the first plan
  // asks for, then compacted. The parameter does not simply take over the layout of the plan's
  // operand.
  TensorType ordered = original;
  ordered.format.layout.order = builder.recipe.plans.at(graph::OperationId{0}).requirements.inputs[0].format.layout.order;
  const auto compact = mid::ownership::compact_parameter_layout(ordered, 1, config);
  ASSERT_TRUE(compact.has_value());
  EXPECT_EQ(builder.state.value(MidValueId{0}).tensor_type.format.layout, *compact);
  // Both GELUs read the parameter; neither value is single-use, so no deferral is claimed.
  for (const auto& operation : *operations) {
    // At this stage the operations still carry their plans unexpanded, so the deferral claims can
    // be read from them.
    if (const auto* op = std::get_if<mid::OperatorOperation>(&operation.kind.value)) {
      for (const auto& deferred : op->deferred_inputs) EXPECT_FALSE(deferred.has_value());
    }
  }
}

}  // namespace

}  // namespace baseline_plan_selection_test
