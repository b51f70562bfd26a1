/*
 * Checks how compute graphs are built: which ids are drawn and in what order, which shapes are
 * inferred, how a repeat body is turned into a region, and what a refused call leaves behind. Many
 * checks compare the debug text of the graph, which shows its lists, shapes and id counters at
 * once. Expected ids are literal numbers, so they depend on the order in which a test creates its
 * values. PrintTo sits in the graph namespace because gtest finds it there through
 * argument-dependent lookup.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "zur-codegen/graph/compute_graph.hpp"
#include "zur-codegen/graph/operation_list.hpp"
#include "zur-common/debug.hpp"

namespace zur_codegen::graph {
// Readable ids in assertion failures.
void PrintTo(const ValueId& id, std::ostream* os) { *os << zur_common::debug_string(id); }
}  // namespace zur_codegen::graph

namespace graph_builder_test {

namespace {

using namespace zur_codegen::graph;
using zur_common::debug_string;

template <class T>
T ok(std::expected<T, GraphError> r) {
  // The streamed message is evaluated only when the check fails, so error() is not called on a
  // result that holds a value.
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return std::move(*r);
}

// Everything a failed operation must leave alone (the counters aside).
std::string lists_text(const ComputeGraph& g) {
  // The three next_ counters are left out because a repeat that fails inside its body has already
  // drawn ids and does not give them back.
  return debug_string(std::tuple(g.inputs, g.sequences, g.operations, g.outputs, g.values, g.shapes));
}

// x [1, 64, 64] and the sequence [w0, w1] of [64, 64] weights.
struct RepeatGraph {
  // On a fresh fixture x is ValueId 0, w0 is 1, w1 is 2 and the sequence is ValueSequenceId 0.
  // Tests spell out these numbers and the ones that follow, so a new value in the constructor
  // would shift them.
  ComputeGraph g;
  ValueId x, w0, w1;
  ValueSequenceId weights;

  RepeatGraph() {
    x = ok(g.host_input("x", {1, 64, 64}));
    w0 = ok(g.parameter("w0", {64, 64}));
    w1 = ok(g.parameter("w1", {64, 64}));
    weights = ok(g.value_sequence("weights", {w0, w1}));
  }

  // Multiplies the carried value by the weight of the current iteration. [1, 64, 64] times [64,
  // 64] stays [1, 64, 64], which is what lets the yield stand for the carried value. The sequence
  // has two entries, so a count of 2 fits and a count of 3 is refused.
  std::expected<std::vector<ValueId>, GraphError> gemm_repeat(std::uint32_t count) {
    return g.repeat(count, {x}, {}, {weights},
                    [](RegionBuilder& body, const RepeatArguments& args) -> std::expected<std::vector<ValueId>, GraphError> {
                      auto y = body.gemm(args.carried[0], args.iterated[0]);
                      // A body reports failure through its return value, and repeat passes that
                      // error on to its caller.
                      if (!y) return std::unexpected(y.error());
                      return std::vector<ValueId>{*y};
                    });
  }
};

TEST(GraphBuilder, IdsFollowCreationOrder) {
  ComputeGraph g;
  EXPECT_EQ(debug_string(g), "ComputeGraph { inputs: [], sequences: [], operations: [], outputs: [], values: {}, "
                             "shapes: {}, next_operation: 0, next_value: 0, next_sequence: 0 }");
  const ValueId x = ok(g.host_input("x", {2, 4}));
  const ValueId w = ok(g.parameter(std::string("w"), {4, 3}));
  EXPECT_EQ(x, ValueId{0});
  EXPECT_EQ(w, ValueId{1});
  const ValueId y = ok(g.gemm(x, w));
  EXPECT_EQ(y, ValueId{2});
  EXPECT_EQ(g.operations.back().id, OperationId{0});
  // Sequences number themselves from their own counter, so this call leaves next_value at 3.
  ok(g.value_sequence("s", {w}));
  ASSERT_TRUE(g.set_outputs({y}).has_value());
  EXPECT_EQ(debug_string(g),
            "ComputeGraph { inputs: [GraphInput { name: \"x\", kind: Host, value: ValueId(0), shape: [2, 4] }, "
            "GraphInput { name: \"w\", kind: Parameter, value: ValueId(1), shape: [4, 3] }], "
            "sequences: [ValueSequence { id: ValueSequenceId(0), name: \"s\", values: [ValueId(1)] }], "
            "operations: [Operation { id: OperationId(0), inputs: [ValueId(0), ValueId(1)], results: [ValueId(2)], "
            "kind: Gemm(GemmOptions { transpose_left: false, transpose_right: false }) }], "
            "outputs: [ValueId(2)], values: {ValueId(0), ValueId(1), ValueId(2)}, "
            "shapes: {ValueId(0): [2, 4], ValueId(1): [4, 3], ValueId(2): [2, 3]}, "
            "next_operation: 1, next_value: 3, next_sequence: 1 }");
  ASSERT_NE(g.value_shape(y), nullptr);
  EXPECT_EQ(*g.value_shape(y), (TensorShape{2, 3}));
  // Ids 0 to 2 are in use here, so 3 has no shape and the lookup gives null.
  EXPECT_EQ(g.value_shape(ValueId{3}), nullptr);
}

TEST(GraphBuilder, NamesNeedNotBeUnique) {
  ComputeGraph g;
  const ValueId a = ok(g.host_input("x", {4}));
  const ValueId b = ok(g.host_input("x", {4}));
  EXPECT_NE(a, b);
  // A sequence may be empty. The two calls may run in either order, which does not matter because
  // only inequality is checked.
  EXPECT_NE(ok(g.value_sequence("s", {a})), ok(g.value_sequence("s", {})));
}

// Values 0 to 2 come from the fixture, the body arguments take 3 and 4, the product inside the
// body takes 5, and the result of the repeat takes 6. Operations follow the same pattern: the one
// in the body gets id 0 before the repeat itself gets id 1.
TEST(GraphBuilder, RepeatIdOrder) {
  RepeatGraph t;
  const auto results = ok(t.gemm_repeat(2));
  ASSERT_EQ(results, std::vector<ValueId>{ValueId{6}});
  ASSERT_EQ(t.g.operations.size(), 1u);
  const Operation& op = t.g.operations[0];
  EXPECT_EQ(op.id, OperationId{1});
  // The weights do not appear among the inputs; the repeat names them through iterated_inputs.
  EXPECT_EQ(op.inputs, std::vector<ValueId>{t.x});
  EXPECT_EQ(*t.g.value_shape(ValueId{6}), (TensorShape{1, 64, 64}));
  // Body values stay in the region, not in the graph.
  EXPECT_FALSE(t.g.values.contains(ValueId{5}));
  EXPECT_EQ(debug_string(op.kind),
            "Repeat(Repeat { count: 2, carried_inputs: 1, invariant_inputs: 0, iterated_inputs: [ValueSequenceId(0)], "
            "body: Region { arguments: [ValueId(3), ValueId(4)], operations: [Operation { id: OperationId(0), "
            "inputs: [ValueId(3), ValueId(4)], results: [ValueId(5)], kind: Gemm(GemmOptions { transpose_left: false, "
            "transpose_right: false }) }], yields: [ValueId(5)], value_shapes: {ValueId(3): [1, 64, 64], "
            "ValueId(4): [64, 64], ValueId(5): [1, 64, 64]} } })");
  EXPECT_EQ(t.g.next_operation, 2u);
  EXPECT_EQ(t.g.next_value, 7u);
}

// With bias as value 3, arguments are numbered in the order carried (4, 5), invariant (6),
// iterated (7, 8), and the results follow as 9 and 10. Passing x or the weight sequence twice
// gives two separate arguments, not one shared one.
TEST(GraphBuilder, RepeatArgumentsSplitCarriedInvariantIterated) {
  RepeatGraph t;
  const ValueId bias = ok(t.g.parameter("bias", {64}));
  RepeatArguments seen;
  auto results = t.g.repeat(2, {t.x, t.x}, {bias}, {t.weights, t.weights},
                            [&](RegionBuilder& body, const RepeatArguments& args) {
                              seen = args;
                              EXPECT_EQ(body.value_shapes.at(args.invariant[0]), TensorShape{64});
                              // The body adds no operation and yields its carried arguments
                              // directly, so no value id falls between the arguments and the
                              // results.
                              return std::expected<std::vector<ValueId>, GraphError>(args.carried);
                            });
  ASSERT_TRUE(results.has_value()) << results.error().message();
  EXPECT_EQ(seen.carried, (std::vector<ValueId>{ValueId{4}, ValueId{5}}));
  EXPECT_EQ(seen.invariant, (std::vector<ValueId>{ValueId{6}}));
  EXPECT_EQ(seen.iterated, (std::vector<ValueId>{ValueId{7}, ValueId{8}}));
  EXPECT_EQ(*results, (std::vector<ValueId>{ValueId{9}, ValueId{10}}));
  // Carried values come first and invariant ones after them, with the repeated x kept twice.
  EXPECT_EQ(t.g.operations.back().inputs, (std::vector<ValueId>{t.x, t.x, bias}));
}

// A body copies operations of a template graph whose result shapes are known,
// and infers the rest.
TEST(GraphBuilder, BodyAppendsTemplateOperationsWithKnownShapes) {
  ComputeGraph layer;
  const ValueId h = ok(layer.host_input("h", {1, 8, 16}));
  const ValueId r = ok(layer.host_input("r", {1, 8, 16}));
  const ValueId scale = ok(layer.parameter("scale", {16}));
  const ValueId bias = ok(layer.parameter("bias", {16}));
  // The inner call runs first, so the template lists the addition before the normalisation that
  // reads it.
  ok(layer.layer_norm(ok(layer.add(h, r)), scale, bias));

  ComputeGraph g;
  const ValueId x = ok(g.host_input("x", {1, 8, 16}));
  const ValueId s = ok(g.parameter("s", {16}));
  const ValueId b = ok(g.parameter("b", {16}));
  auto results = g.repeat(3, {x}, {s, b}, {}, [&](RegionBuilder& body, const RepeatArguments& args) {
    using Yields = std::expected<std::vector<ValueId>, GraphError>;
    const ValueId in = args.carried[0];
    // Template value -> body value.
    std::map<ValueId, ValueId> mapped{{h, in}, {r, in}, {scale, args.invariant[0]}, {bias, args.invariant[1]}};
    for (const Operation& op : layer.operations) {
      std::vector<ValueId> inputs;
      // at() throws for an id that has no entry yet. The loop relies on the template listing each
      // operation after those whose results it reads, since results are entered as they are
      // copied.
      for (ValueId v : op.inputs) inputs.push_back(mapped.at(v));
      auto out = body.append_operation(op.kind, inputs, {*layer.value_shape(op.results[0])});
      if (!out) return Yields(std::unexpected(out.error()));
      mapped[op.results[0]] = out->front();
    }
    // An unknown input is refused without drawing an id.
    const std::uint32_t before = body.next_value;
    // x has a fitting shape, but it belongs to the outer graph and the region does not know its
    // id. The value has to come in as an argument.
    auto refused = body.append_operation(OperationKind{Add{}}, {x, in}, {TensorShape{1, 8, 16}});
    EXPECT_EQ(refused.error(), (GraphError{GraphError::UnknownValue{x}}));
    EXPECT_EQ(body.next_value, before);
    // Here no result shape is handed over, unlike in the copied operations, so the builder works
    // it out from the input.
    auto out = body.inferred_result(OperationKind{Gelu{}}, {mapped.at(layer.operations.back().results[0])});
    if (!out) return Yields(std::unexpected(out.error()));
    return Yields(std::vector<ValueId>{*out});
  });
  ASSERT_TRUE(results.has_value()) << results.error().message();
  const auto& repeat = std::get<Repeat>(g.operations.back().kind.value);
  ASSERT_EQ(repeat.body.operations.size(), 3u);
  EXPECT_EQ(debug_string(repeat.body.operations[0].kind), "Add");
  EXPECT_EQ(debug_string(repeat.body.operations[1].kind), "LayerNorm");
  EXPECT_EQ(debug_string(repeat.body.operations[2].kind), "Gelu");
  // x, s and b take ids 0 to 2, so the arguments are 3 for the carried value, 4 for scale and 5
  // for bias.
  EXPECT_EQ(repeat.body.operations[1].inputs,
            (std::vector<ValueId>{repeat.body.operations[0].results[0], ValueId{4}, ValueId{5}}));
  EXPECT_EQ(repeat.body.value_shapes.at(repeat.body.yields[0]), (TensorShape{1, 8, 16}));
}

// A factor moves from the last axis to the batch axis. With factor 4, [2, 16, 64] becomes [2 * 4,
// 16, 64 / 4], which is [8, 16, 16].
TEST(GraphBuilder, SplitHeads) {
  ComputeGraph g;
  const ValueId x = ok(g.host_input("x", {2, 16, 64}));
  const ValueId y = ok(g.split_heads(x, 4));
  EXPECT_EQ(*g.value_shape(y), (TensorShape{8, 16, 16}));
  EXPECT_EQ(debug_string(g.operations.back().kind),
            "View(AxisFactorView { split_axis: 2, merge_axis: 0, factor: 4, reversed: false })");

  // Inside a body, split_heads reads the body's shapes.
  auto results = g.repeat(1, {x}, {}, {}, [](RegionBuilder& body, const RepeatArguments& args) {
    auto heads = body.split_heads(args.carried[0], 2);
    EXPECT_EQ(body.value_shapes.at(*heads), (TensorShape{4, 16, 32}));
    // The carried argument is yielded rather than the split value, whose shape [4, 16, 32] would
    // not match the carried [2, 16, 64].
    return std::expected<std::vector<ValueId>, GraphError>(args.carried);
  });
  EXPECT_TRUE(results.has_value());
}

using Step = std::function<std::expected<void, GraphError>(RepeatGraph&)>;

// Throws the value away and keeps the error, so that calls with different result types fit the one
// Step signature.
template <class T>
std::expected<void, GraphError> drop(std::expected<T, GraphError> r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

using Yields = std::expected<std::vector<ValueId>, GraphError>;

// Each case runs on a fresh fixture extended by a gelu result (id 3) and a rank-one input (id 4),
// so the literal ids in the table refer to that state. Calls refused before any id is drawn must
// leave the whole debug text equal. Repeats that fail once their arguments exist may move the
// counters, but not the lists.
TEST(GraphBuilder, FailuresLeaveTheGraphAsItWas) {
  struct Case {
    const char* name;
    Step step;
    std::string message;
    bool draws_ids;  // a repeat that fails after allocating its arguments
  };
  const std::vector<Case> cases = {
      {"empty input name", [](RepeatGraph& t) { return drop(t.g.host_input("", {4})); },
       "graph name must not be empty", false},
      {"empty sequence name", [](RepeatGraph& t) { return drop(t.g.value_sequence("", {t.w0})); },
       "graph name must not be empty", false},
      {"unknown value", [](RepeatGraph& t) { return drop(t.g.gelu(ValueId{9})); },
       "value ValueId(9) is not available in this operation list", false},
      {"unknown sequence entry", [](RepeatGraph& t) { return drop(t.g.value_sequence("s", {t.w0, ValueId{40}})); },
       "value ValueId(40) is not available in this operation list", false},
      {"sequence shape",
       [](RepeatGraph& t) {
         // Shapes [64, 64], [64, 64], [1, 64, 64]: entry 2 differs.
         return drop(t.g.value_sequence("s", {t.w0, t.w1, t.x}));
       },
       "value sequence entry 2 has a different shape from its first entry", false},
      {"gemm of rank one", [](RepeatGraph& t) { return drop(t.g.gemm(ValueId{4}, t.w0)); },
       "operation has invalid shapes: GEMM inputs must have rank at least two", false},
      {"split heads of rank two", [](RepeatGraph& t) { return drop(t.g.split_heads(t.w0, 2)); },
       "operation has invalid shapes: split_heads requires [batch, rows, channels] input", false},
      {"split heads indivisible", [](RepeatGraph& t) { return drop(t.g.split_heads(t.x, 3)); },
       "operation has invalid shapes: view axes, factor, or output dimensions are invalid", false},
      {"split heads unknown", [](RepeatGraph& t) { return drop(t.g.split_heads(ValueId{77}, 2)); },
       "value ValueId(77) is not available in this operation list", false},
      {"set outputs unknown",
       [](RepeatGraph& t) {
         // A valid call comes first, so that the refused one has earlier outputs it could wrongly
         // replace.
         EXPECT_TRUE(t.g.set_outputs({t.x}).has_value());
         return t.g.set_outputs({t.w0, ValueId{99}});
       },
       "value ValueId(99) is not available in this operation list", false},
      {"zero count before anything else",
       [](RepeatGraph& t) {
         // The carried value and the sequence are unknown too, yet the zero count is what gets
         // reported, which pins the order of the checks.
         return drop(t.g.repeat(0, {ValueId{50}}, {}, {ValueSequenceId{7}},
                                [](RegionBuilder&, const RepeatArguments&) { return Yields{}; }));
       },
       "repeat count must be nonzero", false},
      {"unknown carried value",
       [](RepeatGraph& t) {
         return drop(t.g.repeat(1, {ValueId{50}}, {}, {}, [](RegionBuilder&, const RepeatArguments&) { return Yields{}; }));
       },
       "value ValueId(50) is not available in this operation list", false},
      {"unknown invariant value",
       [](RepeatGraph& t) {
         return drop(t.g.repeat(1, {t.x}, {ValueId{51}}, {}, [](RegionBuilder&, const RepeatArguments&) { return Yields{}; }));
       },
       "value ValueId(51) is not available in this operation list", false},
      {"unknown sequence",
       [](RepeatGraph& t) {
         return drop(t.g.repeat(1, {t.x}, {}, {ValueSequenceId{5}}, [](RegionBuilder&, const RepeatArguments&) { return Yields{}; }));
       },
       "value sequence ValueSequenceId(5) does not exist", false},
      {"short sequence", [](RepeatGraph& t) { return drop(t.gemm_repeat(3)); },
       "value sequence ValueSequenceId(0) has 2 entries for 3 iterations", false},
      {"yield arity",
       [](RepeatGraph& t) {
         // Two yields against one carried value: the count is compared even though each yield has
         // the right shape.
         return drop(t.g.repeat(1, {t.x}, {}, {}, [](RegionBuilder&, const RepeatArguments& a) {
           return Yields(std::vector<ValueId>{a.carried[0], a.carried[0]});
         }));
       },
       "repeat body yielded 2 values for 1 carried values", true},
      {"yield shape",
       [](RepeatGraph& t) {
         // The iterated argument is [64, 64] while the carried value is [1, 64, 64], so the
         // leading axis alone makes the yield fail.
         return drop(t.g.repeat(1, {t.x}, {}, {t.weights}, [](RegionBuilder&, const RepeatArguments& a) {
           return Yields(std::vector<ValueId>{a.iterated[0]});
         }));
       },
       "repeat yield 0 does not have the shape of carried value 0", true},
      {"yield of an outer value",
       [](RepeatGraph& t) {
         // x has exactly the shape of the carried value but is an id from outside the region. It
         // is refused with the shape message, not as an unknown value.
         return drop(t.g.repeat(1, {t.x}, {}, {}, [x = t.x](RegionBuilder&, const RepeatArguments&) {
           return Yields(std::vector<ValueId>{x});
         }));
       },
       "repeat yield 0 does not have the shape of carried value 0", true},
      {"outer value used in a body",
       [](RepeatGraph& t) {
         // Capturing w0 in the lambda does not make it usable in the body; ids from the outer
         // graph have to be passed as arguments.
         return drop(t.g.repeat(2, {t.x}, {}, {}, [w0 = t.w0](RegionBuilder& body, const RepeatArguments& a) -> Yields {
           auto y = body.gemm(a.carried[0], w0);
           if (!y) return std::unexpected(y.error());
           return std::vector<ValueId>{*y};
         }));
       },
       "value ValueId(1) is not available in this operation list", true},
      {"invalid shape in a body",
       [](RepeatGraph& t) {
         // The carried value has rank three, so its axes are 0 to 2 and axis 3 does not exist.
         return drop(t.g.repeat(2, {t.x}, {}, {}, [](RegionBuilder& body, const RepeatArguments& a) -> Yields {
           auto y = body.slice(a.carried[0], AxisSlice{.axis = 3, .start = 0, .length = 1});
           if (!y) return std::unexpected(y.error());
           return std::vector<ValueId>{*y};
         }));
       },
       "operation has invalid shapes: slice lies outside its input", true},
  };
  for (const Case& c : cases) {
    // Adds the case name to failure messages from this pass of the loop.
    SCOPED_TRACE(c.name);
    RepeatGraph t;
    // Puts one operation into the graph, so that the list compared afterwards is not empty.
    ok(t.g.gelu(t.x));
    ok(t.g.host_input("v", {64}));  // ValueId(4), of rank one
    const std::uint32_t next_before = t.g.next_value;
    const std::string lists_before = lists_text(t.g);
    const std::string outputs_before = debug_string(t.g.outputs);
    const std::string before = debug_string(t.g);
    auto result = c.step(t);
    // A step that succeeds ends the test here, because the next line reads error().
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), c.message);
    // This step changes the outputs itself before it fails, so the text taken beforehand no longer
    // applies. What must survive is the [ValueId(0)] set by its first call.
    if (std::string(c.name) == "set outputs unknown") {
      EXPECT_EQ(debug_string(t.g.outputs), "[ValueId(0)]");
      continue;
    }
    EXPECT_EQ(lists_text(t.g), lists_before);
    if (c.draws_ids) {
      // The body arguments were drawn before the failure, so the counter must have moved, and the
      // full debug text, which includes it, cannot be compared.
      EXPECT_GT(t.g.next_value, next_before);
    } else {
      EXPECT_EQ(debug_string(t.g), before);
    }
    // The graph stays usable, and drawn ids are never handed out again.
    const std::uint32_t next = t.g.next_value;
    // The new value takes exactly the current counter, whether or not the failed step moved it.
    EXPECT_EQ(ok(t.g.gelu(t.x)), ValueId{next});
  }
}

// The text follows the form of the error: a single payload in parentheses, named fields in braces,
// and the bare name when there is no data.
TEST(GraphBuilder, ErrorDebugForms) {
  EXPECT_EQ(debug_string(GraphError{GraphError::UnknownValue{ValueId{9}}}), "UnknownValue(ValueId(9))");
  EXPECT_EQ(debug_string(GraphError{GraphError::YieldArity{1, 2}}), "YieldArity { expected: 1, actual: 2 }");
  EXPECT_EQ(debug_string(GraphError{GraphError::EmptyRepeat{}}), "EmptyRepeat");
}

// Uses a region builder without a graph around it. The builder advances the caller's own counters,
// which is how ids in a body and in its surroundings can come from one sequence.
TEST(GraphBuilder, RegionFinishChecksYields) {
  std::uint32_t next_operation = 0;
  std::uint32_t next_value = 10;
  // Shapes without a partner argument are ignored.
  RegionBuilder body({ValueId{3}}, {TensorShape{2, 2}, TensorShape{5}}, next_operation, next_value);
  EXPECT_EQ(body.value_shapes.size(), 1u);
  const ValueId y = *body.gelu(ValueId{3});
  EXPECT_EQ(y, ValueId{10});
  EXPECT_EQ(next_operation, 1u);
  // Value 4 is neither an argument nor a result of this region, so finishing with it as a yield is
  // refused.
  auto refused = RegionBuilder({ValueId{3}}, {}, next_operation, next_value).finish({ValueId{4}});
  EXPECT_EQ(refused.error().message(), "value ValueId(4) is not available in this operation list");
  // Finishing is called on an rvalue and ends the use of the builder, so y has to be created
  // before this point.
  auto region = std::move(body).finish({y});
  ASSERT_TRUE(region.has_value());
  EXPECT_EQ(region->yields, std::vector<ValueId>{y});
  EXPECT_EQ(region->arguments, std::vector<ValueId>{ValueId{3}});
}

// Allocation hands out consecutive ids from the counter and leaves it one past the last: three ids
// from 7 are 7, 8 and 9, and the counter ends at 10. A count of zero gives no ids.
TEST(GraphBuilder, SharedSteps) {
  std::uint32_t counter = 7;
  EXPECT_EQ(allocate_values(counter, 3), (std::vector<ValueId>{ValueId{7}, ValueId{8}, ValueId{9}}));
  EXPECT_EQ(counter, 10u);
  EXPECT_TRUE(allocate_values(counter, 0).empty());
  const std::set<ValueId> values{ValueId{1}, ValueId{2}};
  EXPECT_TRUE(validate_inputs(values, {}).has_value());
  const std::vector<ValueId> inputs{ValueId{1}, ValueId{5}, ValueId{6}};
  // Both 5 and 6 are missing from the set; the first one in input order is reported.
  EXPECT_EQ(validate_inputs(values, inputs).error(), (GraphError{GraphError::UnknownValue{ValueId{5}}}));
}

}  // namespace

}  // namespace graph_builder_test
