// The evaluation loop of the host reference: result rounding by value
// precision, replacement of existing entries, and Repeat semantics.
#include "quorvel/diagnostic/evaluate_operations.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "quorvel/diagnostic/round_to_precision.hpp"
#include "quorvel/tests/diagnostic_test_support.hpp"

namespace {

namespace graph = zur_codegen::graph;
using quorvel::diagnostic::evaluate_operations;
using quorvel::diagnostic::HostTensor;
using quorvel::diagnostic::HostValueMap;
using quorvel::diagnostic::round_to_precision;
using quorvel::diagnostic::ValuePrecisions;
using Precision = zur_codegen::mid::layout::Precision;

// The scale shifts the range by powers of two: the cases below reach 240 at scale 0 and 960 = 240
// * 4 at scale 2.
Precision f8(std::int8_t scale) { return Precision{Precision::F8F143{scale}}; }
const Precision kF16{Precision::F16{}};
const Precision kF32{Precision::F32{}};

graph::ValueId id(std::uint32_t n) { return graph::ValueId{n}; }

// Builds an addition from bare ids. The operation id and the value ids are separate number spaces,
// so the same number may appear in both.
graph::Operation add_op(std::uint32_t op, std::uint32_t left, std::uint32_t right, std::uint32_t result) {
  return graph::Operation{graph::OperationId{op}, {id(left), id(right)}, {id(result)}, graph::OperationKind{graph::Add{}}};
}

// Comparing bit patterns tells -0.0 from 0.0 and lets a NaN equal itself, neither of which a float
// comparison does.
std::uint32_t bits(float v) { return std::bit_cast<std::uint32_t>(v); }

TEST(DiagnosticRoundToPrecision, ExamplesOfEveryPrecision) {
  struct Case {
    Precision precision;
    float x;
    float expected;
  };
  const float inf = std::numeric_limits<float>::infinity();
  // For F16, 65520 lies halfway between 65504 and the next step, 65536, and the tie goes to
  // infinity. For the 8-bit format at scale 0, large values stop at 240 instead, 0.001 goes to the
  // smallest step, 2^-10, and negative zero or a tiny negative value becomes positive zero.
  const Case cases[] = {
      {kF16, 1.0f / 3.0f, 0.333251953125f},
      {kF16, 65520.0f, inf},
      {kF16, -65520.0f, -inf},
      {kF16, 65504.0f, 65504.0f},
      {kF16, 0x1p-25f, 0.0f},               // a tie below the smallest subnormal rounds to even (zero)
      {kF16, 0x1.8p-24f, 0x1p-23f},         // a tie between subnormals rounds to the even one
      {f8(0), 1000.0f, 240.0f},
      {f8(0), -1000.0f, -240.0f},
      {f8(0), 0.3f, 0.3125f},
      {f8(0), 0.001f, 0.0009765625f},
      {f8(0), -0.0f, 0.0f},
      {f8(0), -0.0001f, 0.0f},
      {f8(0), std::numeric_limits<float>::quiet_NaN(), std::bit_cast<float>(0x7FC00000u)},
      {f8(2), 0.3f, 0.3125f},
      {f8(2), 950.0f, 960.0f},
      {kF32, 0.1f, 0.1f},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bits(round_to_precision(c.x, c.precision)), bits(c.expected)) << c.x;
  }
}

// Half-precision rounding against the compiler's own conversion, over many
// bit patterns of every magnitude (normals, subnormals, ties, overflow, NaN).
TEST(DiagnosticRoundToPrecision, HalfPrecisionMatchesTheCompilersConversion) {
  // The fixed start value makes each run test the same patterns, so a failure can be repeated. The
  // unsigned arithmetic wraps at 2^32 by definition.
  std::uint32_t state = 12345;
  for (int i = 0; i < 200000; ++i) {
    state = state * 1664525u + 1013904223u;
    // Bias the exponent into and around the half range, keep random mantissas.
    const std::uint32_t exponent = 96 + (state >> 27) % 48;
    // Keeps the sign and the 23 mantissa bits of the state and replaces its exponent.
    const std::uint32_t pattern = (state & 0x807FFFFFu) | (exponent << 23);
    // Each seventh value is the raw state with its own exponent, which can also give numbers far
    // outside the half range or a NaN.
    const float x = std::bit_cast<float>(i % 7 == 0 ? state : pattern);
    const float expected = static_cast<float>(static_cast<_Float16>(x));
    const float got = round_to_precision(x, kF16);
    // A NaN need only stay a NaN here; its payload bits are not compared.
    if (std::isnan(expected)) {
      EXPECT_TRUE(std::isnan(got));
    } else {
      ASSERT_EQ(bits(got), bits(expected)) << std::hex << bits(x);
    }
  }
}

TEST(DiagnosticEvaluateOperations, RoundsListedResultsAndReplacesEntries) {
  const graph::ComputeGraph g;
  HostValueMap values;
  values[id(0)] = HostTensor{{3}, {1.0f / 3.0f, 65520.0f, 0.3f}};
  // Adding zero returns the other operand, so a difference between a result and value 0 comes from
  // rounding alone.
  values[id(1)] = HostTensor{{3}, {0.0f, 0.0f, 0.0f}};
  values[id(4)] = HostTensor{{1}, {99.0f}};  // replaced below
  values[id(5)] = HostTensor{{0}, {}};
  const std::vector<graph::Operation> ops = {add_op(0, 0, 1, 2), add_op(1, 0, 1, 3), add_op(2, 0, 1, 4),
                                             add_op(3, 5, 5, 6)};
  // Each result of the same sum gets its own precision. Value 4 exists beforehand with shape {1},
  // and its new result has to replace the shape as well as the numbers.
  const ValuePrecisions precisions = {{id(2), kF16}, {id(3), kF32}, {id(4), f8(0)}, {id(6), kF16}};
  ASSERT_TRUE(evaluate_operations(ops, g, values, precisions, {}).has_value());
  EXPECT_EQ(values[id(2)].values, (std::vector<float>{0.333251953125f, std::numeric_limits<float>::infinity(), 0.300048828125f}));
  EXPECT_EQ(values[id(3)], values[id(0)]);  // F32 leaves the result as computed
  // Near 1/3 the 8-bit format has steps of 1/32, and 10.67 steps round to 11, or 0.34375. The
  // second element stops at 240 where F16 gave infinity.
  EXPECT_EQ(values[id(4)], (HostTensor{{3}, {0.34375f, 240.0f, 0.3125f}}));
  EXPECT_EQ(values[id(6)], (HostTensor{{0}, {}}));
}

TEST(DiagnosticEvaluateOperations, EmptyListLeavesTheMapAlone) {
  const graph::ComputeGraph g;
  HostValueMap values{{id(0), HostTensor{{1}, {2.0f}}}};
  // The copy is needed because the evaluation works on the map in place.
  const HostValueMap before = values;
  ASSERT_TRUE(evaluate_operations({}, g, values, {}, {}).has_value());
  EXPECT_EQ(values, before);
}

// A graph whose inputs 0 and 1 feed one Repeat with body arguments 10
// (carried accumulator), 11 (carried "last entry") and 12 (iterated entry):
// acc' = (acc + acc) + entry, last' = entry. Results are values 20 and 21.
struct RepeatFixture {
  graph::ComputeGraph g;
  graph::Operation repeat_op;

  explicit RepeatFixture(std::uint32_t count) {
    // The iterated argument takes one entry per iteration: value 30 first, then 31, then 32. A
    // count below three leaves the later entries unused.
    g.sequences.push_back(graph::ValueSequence{graph::ValueSequenceId{0}, "entries", {id(30), id(31), id(32)}});
    graph::Repeat repeat;
    repeat.count = count;
    repeat.carried_inputs = 2;
    repeat.iterated_inputs = {graph::ValueSequenceId{0}};
    // Arguments are bound by position, the carried ones first and the iterated one after them. The
    // yields follow the order of the carried arguments, so value 14 becomes the next 10 and value
    // 12 the next 11.
    repeat.body.arguments = {id(10), id(11), id(12)};
    repeat.body.operations = {add_op(10, 10, 10, 13), add_op(11, 13, 12, 14)};
    repeat.body.yields = {id(14), id(12)};
    repeat_op = graph::Operation{graph::OperationId{9}, {id(0), id(1)}, {id(20), id(21)},
                                 graph::OperationKind{std::move(repeat)}};
  }

  HostValueMap inputs() const {
    HostValueMap values;
    values[id(0)] = HostTensor{{1}, {0.0f}};
    // This start value is overwritten by the first iteration, so it reaches result 21 only when
    // the count is zero.
    values[id(1)] = HostTensor{{1}, {-1.0f}};
    values[id(30)] = HostTensor{{1}, {1.0f}};
    values[id(31)] = HostTensor{{1}, {10.0f}};
    values[id(32)] = HostTensor{{1}, {100.0f}};
    return values;
  }
};

TEST(DiagnosticEvaluateOperations, RepeatIteratesEntriesInOrderAndKeepsNoBodyValues) {
  RepeatFixture f(3);
  HostValueMap values = f.inputs();
  ASSERT_TRUE(evaluate_operations(std::span(&f.repeat_op, 1), f.g, values, {}, {}).has_value());
  // The accumulator goes 0, 1, 2 * 1 + 10 = 12, 2 * 12 + 100 = 124. Doubling gives each entry a
  // different weight, so a wrong order would change the sum.
  EXPECT_EQ(values[id(20)].values, std::vector<float>{4.0f * 1 + 2.0f * 10 + 100});  // entry 0 first, 2 last
  EXPECT_EQ(values[id(21)].values, std::vector<float>{100.0f});
  for (std::uint32_t body_value : {10u, 11u, 12u, 13u, 14u}) EXPECT_FALSE(values.contains(id(body_value)));
}

TEST(DiagnosticEvaluateOperations, RepeatOfCountZeroGivesRoundedCopiesOfItsCarriedInputs) {
  RepeatFixture f(0);
  HostValueMap values = f.inputs();
  values[id(0)] = HostTensor{{1}, {1000.0f}};
  // With no iteration the carried inputs become the results directly. The precision of value 20
  // turns 1000 into 240, while value 21 has no listed precision and is copied as it is.
  ASSERT_TRUE(evaluate_operations(std::span(&f.repeat_op, 1), f.g, values, {{id(20), f8(0)}}, {}).has_value());
  EXPECT_EQ(values[id(20)].values, std::vector<float>{240.0f});
  EXPECT_EQ(values[id(21)].values, std::vector<float>{-1.0f});
  // Rounding applies to the copy, so the input keeps its 1000.
  EXPECT_EQ(values[id(0)].values, std::vector<float>{1000.0f});
}

TEST(DiagnosticEvaluateOperations, RepeatRoundsInsideTheBodyAndAgainByItsResultIds) {
  RepeatFixture f(1);
  HostValueMap values = f.inputs();
  values[id(0)] = HostTensor{{1}, {0.15f}};  // acc' = 0.3 + 1
  // Value 13 is the doubled accumulator inside the body. Without its rounding the sum would be
  // 1.3, which F16 turns into 1.2998046875, so the expected 1.3125 proves that the body rounds
  // too.
  const ValuePrecisions precisions = {{id(13), f8(0)}, {id(20), kF16}};
  ASSERT_TRUE(evaluate_operations(std::span(&f.repeat_op, 1), f.g, values, precisions, {}).has_value());
  // 0.3 becomes 0.3125 inside the body; 1.3125 is a half-precision value already.
  EXPECT_EQ(values[id(20)].values, std::vector<float>{1.3125f});
}

TEST(DiagnosticEvaluateOperations, PassThroughYieldKeepsTheCarriedValue) {
  graph::ComputeGraph g;
  graph::Repeat repeat;
  repeat.count = 3;
  repeat.carried_inputs = 1;
  repeat.invariant_inputs = 1;
  repeat.body.arguments = {id(10), id(11)};
  // The body computes value 12 but does not yield it. The carried argument yields itself, so it
  // has to survive being rebound from one iteration to the next.
  repeat.body.operations = {add_op(10, 10, 11, 12)};
  repeat.body.yields = {id(10)};
  const graph::Operation op{graph::OperationId{0}, {id(0), id(1)}, {id(2)}, graph::OperationKind{std::move(repeat)}};
  HostValueMap values{{id(0), HostTensor{{2}, {1.5f, -2.0f}}}, {id(1), HostTensor{{2}, {7.0f, 7.0f}}}};
  ASSERT_TRUE(evaluate_operations(std::span(&op, 1), g, values, {}, {}).has_value());
  EXPECT_EQ(values[id(2)], values[id(0)]);
}

TEST(DiagnosticEvaluateOperations, ErrorInTheSecondIterationEndsEverything) {
  RepeatFixture f(3);
  HostValueMap values = f.inputs();
  values[id(31)] = HostTensor{{3}, {1.0f, 2.0f, 3.0f}};  // [1] + [3] broadcasts; [2] + ... does not
  values[id(1)] = HostTensor{{1}, {0.0f}};
  // Two elements make the accumulator shape {2}. The first entry has one element and broadcasts,
  // but the second has three and cannot, so the failure comes after one good iteration.
  values[id(0)] = HostTensor{{2}, {0.0f, 0.0f}};
  const std::vector<graph::Operation> ops = {add_op(0, 1, 1, 5), f.repeat_op, add_op(1, 1, 1, 6)};
  auto result = evaluate_operations(ops, f.g, values, {}, {});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "diagnostic broadcast shapes are incompatible");
  EXPECT_EQ(result.error().source, nullptr);
  // There is no rollback: the operation before the Repeat keeps its result, while the failed
  // Repeat stores none and the operation after it does not run.
  EXPECT_TRUE(values.contains(id(5)));
  EXPECT_FALSE(values.contains(id(20)));
  EXPECT_FALSE(values.contains(id(6)));
}

}  // namespace
