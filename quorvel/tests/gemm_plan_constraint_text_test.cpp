/*
 * Checks the parser that turns a colon-separated plan constraint into a record. One test feeds it
 * accepted texts and compares the debug print of the result, which covers every field at once. The
 * other feeds it refused texts and compares the exact message. Many of those texts hold more than
 * one fault, so they also fix the order in which the parser looks at the fields, and that order
 * differs from the order in the text.
 */
#include "quorvel/gemm_plan_constraint_text.hpp"

#include <string>

#include <gtest/gtest.h>

#include "zur-common/debug.hpp"

namespace {

using quorvel::parse_gemm_plan_constraint;
using zur_common::debug_string;

// The text gives memory before orientation, while the record prints orientation first, so a swap
// of the two would show.
TEST(GemmPlanConstraintText, ReadsEveryField) {
  struct Case {
    const char* text;
    const char* record;
  };
  // The rows also fix how lenient the integers are: a leading plus and leading zeros are accepted,
  // so +3x0002x+1 reads as 3, 2, 1 and batch-+7 as 7. The largest values are accepted too: 65535
  // for partitions and batch size, 4294967295 for the operation and the column block.
  const Case cases[] = {
      {"7:4x2x1:1x1:64:standard:normal:complete:direct",
       "GemmPlanConstraint { source_operation: 7, orientation: Normal, row_partitions: 4, column_partitions: 2, "
       "inner_partitions: 1, result_row_partitions: 1, result_column_partitions: 1, output_column_block: 64, "
       "weight_memory_class: Zur21Standard, reduction_staging: Complete, local_weight_staging: Direct }"},
      {"0:1x1x1:1x1:1:interleaved:swapped:batch-65535:match-remote",
       "GemmPlanConstraint { source_operation: 0, orientation: Swapped, row_partitions: 1, column_partitions: 1, "
       "inner_partitions: 1, result_row_partitions: 1, result_column_partitions: 1, output_column_block: 1, "
       "weight_memory_class: Zur21Interleaved, reduction_staging: Batched(65535), local_weight_staging: MatchRemote }"},
      {"+12:+3x0002x+1:+2x4:+4294967295:standard:normal:streamed:direct",
       "GemmPlanConstraint { source_operation: 12, orientation: Normal, row_partitions: 3, column_partitions: 2, "
       "inner_partitions: 1, result_row_partitions: 2, result_column_partitions: 4, "
       "output_column_block: 4294967295, weight_memory_class: Zur21Standard, reduction_staging: Streamed, "
       "local_weight_staging: Direct }"},
      {"4294967295:65535x65535x65535:65535x65535:8:standard:normal:batch-+7:direct",
       "GemmPlanConstraint { source_operation: 4294967295, orientation: Normal, row_partitions: 65535, "
       "column_partitions: 65535, inner_partitions: 65535, result_row_partitions: 65535, "
       "result_column_partitions: 65535, output_column_block: 8, weight_memory_class: Zur21Standard, "
       "reduction_staging: Batched(7), local_weight_staging: Direct }"},
  };
  for (const auto& c : cases) {
    auto constraint = parse_gemm_plan_constraint(c.text);
    // Stops before the dereference below and shows the parser's own message if a text is refused.
    ASSERT_TRUE(constraint) << c.text << ": " << constraint.error();
    EXPECT_EQ(debug_string(*constraint), c.record) << c.text;
  }
}

// The order fixed here is field count, first grid, second grid, zero partitions, column block,
// operation id, orientation, memory, reduction and local staging. The operation id comes first in
// the text but is converted only after the column block, so an id of x with a column block of 0
// reports the column block.
TEST(GemmPlanConstraintText, RefusesWithTheFirstFailingChecksMessage) {
  constexpr const char* kShape = "expected OP:RxCxK:RRxRC:C:MEMORY:ORIENTATION:REDUCTION:LOCAL";
  constexpr const char* kGrid = "GEMM grid must be ROWSxCOLUMNSxINNER";
  constexpr const char* kResultGrid = "result grid must be ROWSxCOLUMNS";
  constexpr const char* kZero = "GEMM and result grid partitions must be nonzero";
  constexpr const char* kColumnBlock = "GEMM output column block must be nonzero";
  constexpr const char* kOrientation = "orientation must be normal or swapped";
  constexpr const char* kMemory = "memory must be standard or interleaved";
  constexpr const char* kReduction = "reduction must be complete, streamed, or batch-N";
  // Covers each bad number after the batch- prefix, in place of the integer messages below:
  // batch-65536 gives this text and not the one for a number too large. Without the hyphen the
  // word is no known reduction at all and gets the reduction message.
  constexpr const char* kBatch = "batch size must be a nonzero u16";
  constexpr const char* kLocal = "local staging must be direct or match-remote";
  // These three messages come from integer conversion and carry no field name. The grids, the
  // column block and the operation id share them.
  constexpr const char* kEmpty = "cannot parse integer from empty string";
  constexpr const char* kDigit = "invalid digit found in string";
  constexpr const char* kLarge = "number too large to fit in target type";
  struct Case {
    const char* text;
    const char* message;
  };
  // A trailing colon counts as a ninth, empty field, and an empty text as a single field, so both
  // fail on the count. In a grid, 4x2x has three parts with the last one empty, so it fails in
  // conversion and not on the grid shape. Signs and letter case matter: -2 and 4X2X1 are invalid
  // digits.
  const Case cases[] = {
      // Field count.
      {"7:4x2x1:1x1:64:standard:normal:complete", kShape},
      {"7:4x2x1:1x1:64:standard:normal:complete:direct:x", kShape},
      {"7:4x2x1:1x1:64:standard:normal:complete:direct:", kShape},
      {"", kShape},
      // Grids, each converted left to right before its count is checked.
      {"7:4x2:1x1:64:standard:normal:complete:direct", kGrid},
      {"7:4x2x1x1:1x1:64:standard:normal:complete:direct", kGrid},
      {"7:4x2x:1x1:64:standard:normal:complete:direct", kEmpty},
      {"7:4X2X1:1x1:64:standard:normal:complete:direct", kDigit},
      {"7:4x65536x1:1x1:64:standard:normal:complete:direct", kLarge},
      {"7:4x-2x1:1x1:64:standard:normal:complete:direct", kDigit},
      {"7:4x2x1:1:64:standard:normal:complete:direct", kResultGrid},
      {"7:4x2x1::64:standard:normal:complete:direct", kEmpty},
      {"7:4x2:1:64:standard:normal:complete:direct", kGrid},
      {"7:4x2x1: 1x1:64:standard:normal:complete:direct", kDigit},
      // A zero in either grid, also when it is the only fault.
      {"7:0x2x1:1x1:64:standard:normal:complete:direct", kZero},
      {"7:4x2x0:1x1:64:standard:normal:complete:direct", kZero},
      {"7:4x2x1:1x0:64:standard:normal:complete:direct", kZero},
      {"x:4x2x1:0x1:0:Standard:up:batch:none", kZero},
      // Column block before the operation id.
      {"7:4x2x1:1x1:0:standard:normal:complete:direct", kColumnBlock},
      {"7:4x2x1:1x1:4294967296:standard:normal:complete:direct", kLarge},
      {"7:4x2x1:1x1::standard:normal:complete:direct", kEmpty},
      {"x:4x2x1:1x1:0:standard:normal:complete:direct", kColumnBlock},
      {"x:4x2x1:1x1:64:standard:normal:complete:direct", kDigit},
      {"-1:4x2x1:1x1:64:standard:normal:complete:direct", kDigit},
      {"+:4x2x1:1x1:64:standard:normal:complete:direct", kDigit},
      {"4294967296:4x2x1:1x1:64:standard:normal:complete:direct", kLarge},
      // Orientation before memory, then reduction, then local staging.
      {"7:4x2x1:1x1:64:Standard:up:complete:direct", kOrientation},
      {"7:4x2x1:1x1:64:Standard:normal:complete:direct", kMemory},
      {"7:4x2x1:1x1:64:standard :normal:complete:direct", kMemory},
      {"7:4x2x1:1x1:64:standard:Normal:complete:direct", kOrientation},
      {"7:4x2x1:1x1:64:standard:normal:batch-0:direct", kBatch},
      {"7:4x2x1:1x1:64:standard:normal:batch-:direct", kBatch},
      {"7:4x2x1:1x1:64:standard:normal:batch-65536:direct", kBatch},
      {"7:4x2x1:1x1:64:standard:normal:batch-x:direct", kBatch},
      {"7:4x2x1:1x1:64:standard:normal:batch--1:direct", kBatch},
      {"7:4x2x1:1x1:64:standard:normal:batch:direct", kReduction},
      {"7:4x2x1:1x1:64:standard:normal:Batch-2:direct", kReduction},
      {"7:4x2x1:1x1:64:standard:normal:Complete:bogus", kReduction},
      {"7:4x2x1:1x1:64:standard:normal:complete:Direct", kLocal},
      {"7:4x2x1:1x1:64:standard:normal:complete:match_remote", kLocal},
  };
  for (const auto& c : cases) {
    auto constraint = parse_gemm_plan_constraint(c.text);
    // Needed before error() is read, which is not allowed when the parse succeeded.
    ASSERT_FALSE(constraint) << c.text;
    EXPECT_EQ(constraint.error(), c.message) << c.text;
  }
}

}  // namespace
