/*
 * Tests the step that turns an incumbent recipe into a list of candidate recipes. Small graphs are
 * built by hand, and seeded generated plans act as the alternatives. The helpers run the generator
 * and reduce each candidate to a short text of its differences from the incumbent, so expectations
 * read as ordered lists. One test pins the traversal into repeat bodies, one the complete list for
 * a graph with a repeat, and the last filters the list by prefix to check one kind of candidate at
 * a time.
 */
#include "zur-codegen/package/local/proposals.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "plan_generator.hpp"

namespace package_proposals_test {

namespace {

using namespace zur_codegen;
using mid::baseline::Recipe;
using mid::op::OperatorPlan;
namespace proposals = package::local::proposals;
using Alternatives = std::map<graph::OperationId, std::vector<OperatorPlan>>;

// The kind is Gelu whatever role the operation plays in a test. What matters is the ids, inputs
// and results, which form the links between producers and consumers.
graph::Operation op(std::uint32_t id, std::vector<std::uint32_t> inputs, std::uint32_t result) {
  graph::Operation operation{.id = graph::OperationId{id}, .inputs = {}, .results = {graph::ValueId{result}},
                             .kind = graph::OperationKind{graph::Gelu{}}};
  for (const std::uint32_t input : inputs) operation.inputs.push_back(graph::ValueId{input});
  return operation;
}

graph::Operation repeat(std::uint32_t id, std::vector<std::uint32_t> inputs, std::uint32_t result,
                        std::vector<graph::Operation> body) {
  // Starts from a plain operation and swaps its kind, so a repeat is linked by id, inputs and
  // result like the others.
  graph::Operation operation = op(id, std::move(inputs), result);
  graph::Repeat kind;
  kind.body.operations = std::move(body);
  operation.kind = graph::OperationKind{std::move(kind)};
  return operation;
}

// Plans named "P0", "P1", ... so that a candidate reads as its change.
struct NamedPlans {
  std::vector<OperatorPlan> plans;
  explicit NamedPlans(std::size_t count) {
    // A fixed seed per index makes the plans repeatable. They have to differ from one another, as
    // name returns the first equal plan and a duplicate would be reported under the lower index.
    for (std::size_t i = 0; i < count; ++i) plans.push_back(plan_generator::PlanGenerator(100 + i).plan());
  }
  const OperatorPlan& operator[](std::size_t i) const { return plans[i]; }
  std::string name(const OperatorPlan& plan) const {
    for (std::size_t i = 0; i < plans.size(); ++i) {
      if (plans[i] == plan) return "P" + std::to_string(i);
    }
    return "?";
  }
};

// What `candidate` changes relative to `incumbent`, e.g. "packing 32",
// "plan 0=P1", "cast +0", "open 0 drop 3 plan 0=P2".
std::string change(const Recipe& incumbent, const Recipe& candidate, const NamedPlans& names) {
  // Parts are collected in a fixed order: packing, reductions, disjoint, open, drop, plan, casts.
  // The expected strings rely on it: "open 0 drop 3 plan 0=P1" is one candidate with three
  // changes, and moving a block would alter its text.
  std::vector<std::string> parts;
  if (candidate.packing_rows != incumbent.packing_rows)
    parts.push_back("packing " + (candidate.packing_rows ? std::to_string(*candidate.packing_rows) : "none"));
  if (candidate.parallel_reductions != incumbent.parallel_reductions)
    parts.push_back("reductions " + std::to_string(candidate.parallel_reductions));
  if (candidate.disjoint_copy_sources != incumbent.disjoint_copy_sources) parts.push_back("disjoint");
  for (const auto id : candidate.open_boundaries)
    if (!incumbent.open_boundaries.contains(id)) parts.push_back("open " + std::to_string(id.index));
  for (const auto& [id, plan] : incumbent.plans)
    if (!candidate.plans.contains(id)) parts.push_back("drop " + std::to_string(id.index));
  for (const auto& [id, plan] : candidate.plans) {
    const auto old = incumbent.plans.find(id);
    // A plan counts as changed when the incumbent has none for the operation or a different one. A
    // replaced plan therefore reads as "plan" without a "drop", which is kept for ids that are
    // gone.
    if (old == incumbent.plans.end() || !(old->second == plan))
      parts.push_back("plan " + std::to_string(id.index) + "=" + names.name(plan));
  }
  for (const auto id : candidate.early_casts)
    if (!incumbent.early_casts.contains(id)) parts.push_back("cast +" + std::to_string(id.index));
  for (const auto id : incumbent.early_casts)
    if (!candidate.early_casts.contains(id)) parts.push_back("cast -" + std::to_string(id.index));
  std::string text;
  for (const auto& part : parts) text += (text.empty() ? "" : " ") + part;
  return text;
}

std::vector<std::string> changes(const Recipe& incumbent, const Alternatives& alternatives,
                                 const graph::ComputeGraph& graph, std::uint64_t max_parallel_reductions,
                                 const NamedPlans& names) {
  std::vector<std::string> out;
  // Keeps the generator's order, so the expected lists also fix the order of the proposals.
  for (const Recipe& candidate : proposals::generate(incumbent, alternatives, graph, max_parallel_reductions))
    out.push_back(change(incumbent, candidate, names));
  return out;
}

std::vector<std::string> starting_with(const std::vector<std::string>& all, const std::string& prefix) {
  std::vector<std::string> out;
  // Only the first change in the text is matched, so a candidate that opens a boundary and also
  // sets a plan is found under "open" and not under "plan".
  for (const auto& c : all)
    if (c.starts_with(prefix)) out.push_back(c);
  return out;
}

// gemm 0 (v0, v1 -> v2); repeat 1 (v2 -> v5) around gelu 2 (v3 -> v4); add 3 (v5, v2 -> v6), the output.
graph::ComputeGraph repeat_graph() {
  graph::ComputeGraph g;
  g.operations = {op(0, {0, 1}, 2), repeat(1, {2}, 5, {op(2, {3}, 4)}), op(3, {5, 2}, 6)};
  g.outputs = {graph::ValueId{6}};
  return g;
}

TEST(LocalProposals, VisitInlinesRepeatBodiesDepthFirst) {
  graph::ComputeGraph g;
  g.operations = {op(0, {}, 10), repeat(1, {}, 11, {op(2, {}, 12), repeat(3, {}, 13, {op(4, {}, 14)}), op(5, {}, 15)}),
                  op(6, {}, 16)};
  // Holds pointers to operations inside g, so g must stay alive and unchanged while the ids are
  // read.
  std::vector<const graph::Operation*> order;
  proposals::visit(g.operations, order);
  std::vector<std::uint32_t> ids;
  for (const auto* o : order) ids.push_back(o->id.index);
  // Repeats 1 and 3 do not appear themselves; the operations of their bodies take their place,
  // with 4 coming from the inner repeat.
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{0, 2, 4, 5, 6}));
}

TEST(LocalProposals, GoldenListForARepeatWithAlternativesAndConsumedResults) {
  const NamedPlans p(8);
  Recipe incumbent;
  // P7 is both the current plan and the only alternative for add 3, so no plan candidate appears
  // for it. Having a plan here is also what makes opening operation 0 show "drop 3".
  incumbent.plans = {{graph::OperationId{0}, p[0]}, {graph::OperationId{3}, p[7]}};
  incumbent.packing_rows = 64;
  incumbent.parallel_reductions = 2;
  incumbent.early_casts = {graph::OperationId{2}};
  // For operation 0, P0 is skipped as the current plan without using up a place, and the limit of
  // four then stops before P5.
  const Alternatives alternatives = {
      {graph::OperationId{0}, {p[1], p[0], p[2], p[3], p[4], p[5]}},
      {graph::OperationId{2}, {p[6]}},
      {graph::OperationId{3}, {p[7]}},
  };
  // Changes to the whole recipe come first, then the operations in visit order, each with its
  // plans, its cast toggle and its openings. Opening a boundary drops the consumer's plan; it is
  // proposed with each of the other plans and, last, with the producer's current plan kept.
  EXPECT_EQ(changes(incumbent, alternatives, repeat_graph(), 3, p), (std::vector<std::string>{
                                                                        "packing 32",
                                                                        "packing 128",
                                                                        "packing 256",
                                                                        "reductions 3",
                                                                        "disjoint",
                                                                        // gemm 0: at most four other plans
                                                                        "plan 0=P1",
                                                                        "plan 0=P2",
                                                                        "plan 0=P3",
                                                                        "plan 0=P4",
                                                                        "cast +0",
                                                                        // v2 feeds add 3 (the repeat is no consumer)
                                                                        "open 0 drop 3 plan 0=P1",
                                                                        "open 0 drop 3 plan 0=P2",
                                                                        "open 0 drop 3 plan 0=P3",
                                                                        "open 0 drop 3 plan 0=P4",
                                                                        "open 0 drop 3",
                                                                        // gelu 2 inside the repeat: v4 has no consumer
                                                                        "plan 2=P6",
                                                                        "cast -2",
                                                                        // add 3: only its own plan; v6 is an output
                                                                        "cast +3",
                                                                    }));
}

TEST(LocalProposals, EdgeCases) {
  const NamedPlans p(3);
  struct Case {
    std::string name;
    Recipe incumbent;
    Alternatives alternatives;
    graph::ComputeGraph graph;
    std::uint64_t max_parallel_reductions;
    std::string prefix;  // the kind of candidate checked
    std::vector<std::string> expected;
  };
  Recipe packing_64;
  packing_64.packing_rows = 64;
  Recipe reductions_2;
  reductions_2.parallel_reductions = 2;
  Recipe disjoint;
  disjoint.disjoint_copy_sources = true;
  Recipe with_plan;
  with_plan.plans = {{graph::OperationId{0}, p[0]}};
  Recipe self_plan;
  self_plan.plans = {{graph::OperationId{0}, p[0]}};

  graph::ComputeGraph single;
  single.operations = {op(0, {0}, 1)};
  graph::ComputeGraph consumed;
  // v1 is read by operation 1 and is not an output, which is what allows boundary 0 to be opened.
  // The next graph differs only in listing v1 as an output too.
  consumed.operations = {op(0, {0}, 1), op(1, {1}, 2)};
  consumed.outputs = {graph::ValueId{2}};
  graph::ComputeGraph output_consumed;  // v1 is an output and also consumed
  output_consumed.operations = {op(0, {0}, 1), op(1, {1}, 2)};
  output_consumed.outputs = {graph::ValueId{1}, graph::ValueId{2}};
  // Opening operation 0 drops its consumers' plans, here its own P0. Alternatives are still
  // compared with the incumbent, so P0 is skipped and P1 proposed. Setting P1 refills the entry,
  // giving "open 0 plan 0=P1", while the plain opening leaves it empty as "open 0 drop 0".
  graph::ComputeGraph self_consuming;  // operation 0 reads its own result
  self_consuming.operations = {op(0, {1}, 1)};
  Recipe already_open;
  already_open.open_boundaries = {graph::OperationId{0}};

  // The maximum for reductions is inclusive: from 2 with a maximum of 3, just 3 is proposed, and a
  // maximum of 1 proposes nothing.
  const std::vector<Case> cases = {
      {"packing 64 proposes the other three", packing_64, {}, single, 3, "packing",
       {"packing 32", "packing 128", "packing 256"}},
      {"no packing proposes all four", Recipe{}, {}, single, 3, "packing",
       {"packing 32", "packing 64", "packing 128", "packing 256"}},
      {"reductions up to 3 from 2", reductions_2, {}, single, 3, "reductions", {"reductions 3"}},
      {"reductions up to 1", Recipe{}, {}, single, 1, "reductions", {}},
      {"reductions up to 2 from none", Recipe{}, {}, single, 2, "reductions", {"reductions 2"}},
      {"disjoint sources never switched off", disjoint, {}, single, 3, "disjoint", {}},
      {"alternatives holding only the current plan", with_plan, {{graph::OperationId{0}, {p[0]}}}, single, 3,
       "plan", {}},
      {"... still toggle the early cast", with_plan, {{graph::OperationId{0}, {p[0]}}}, single, 3, "cast", {"cast +0"}},
      {"an unconsumed result opens nothing", Recipe{}, {}, single, 3, "open", {}},
      {"a consumed result opens its boundary", Recipe{}, {}, consumed, 3, "open", {"open 0"}},
      {"an output opens nothing even when consumed", Recipe{}, {}, output_consumed, 3, "open", {}},
      {"an open boundary is not opened again", already_open, {}, consumed, 3, "open", {}},
      {"opening compares alternatives with the incumbent's plan", self_plan,
       {{graph::OperationId{0}, {p[0], p[1]}}}, self_consuming, 3, "open", {"open 0 plan 0=P1", "open 0 drop 0"}},
  };
  for (const Case& c : cases) {
    // Filtering the full list lets a row state one kind of candidate without listing the others
    // the same inputs produce.
    const auto all = changes(c.incumbent, c.alternatives, c.graph, c.max_parallel_reductions, p);
    EXPECT_EQ(starting_with(all, c.prefix), c.expected) << c.name;
  }
}

}  // namespace

}  // namespace package_proposals_test
