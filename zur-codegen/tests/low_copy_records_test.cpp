/*
 * Checks the records that describe byte copies between shards. coalesce_copies scans a list in
 * order and folds regular runs of contiguous copies into one block or one strided copy, while
 * from_spans cuts two span lists into matching pieces and returns records already merged in that
 * way. The small helpers build both inputs and expected results, and lists are compared whole, so
 * the order of records matters as much as their content. The last test fixes the debug text.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "storage_test_support.hpp"
#include "zur-codegen/low/copy/coalesce_copies.hpp"
#include "zur-codegen/low/copy/copy_operation.hpp"
#include "zur-codegen/low/copy/copy_order.hpp"
#include "zur-codegen/low/copy/copy_plan.hpp"
#include "zur-common/debug.hpp"

namespace zur_codegen::low::copy {
// GoogleTest finds this printer by argument-dependent lookup, so it has to stay in the namespace
// of CopyOperation.
template <class T>
void PrintTo(const CopyOperation<T>& copy, std::ostream* os) {
  *os << zur_common::debug_string(copy);
}
}  // namespace zur_codegen::low::copy

namespace low_copy_records_test {

namespace {

using namespace zur_codegen::low::copy;
using storage_test::ByteSpan;
using zur_codegen::storage::StorageError;

using Copy = CopyOperation<std::uint32_t>;
using Copies = std::vector<Copy>;
using Spans = std::vector<ByteSpan>;

// Two different ids make a copy between distinct shards; passing kSource for both sides makes one
// within a single shard, where from_spans orders its records differently.
constexpr std::uint32_t kSource = 1;
constexpr std::uint32_t kDestination = 2;

Copy block(std::uint32_t from, std::uint32_t to, std::uint32_t bytes) {
  return Copy{kSource, from, kDestination, to, bytes, CopyPattern{CopyPattern::Contiguous{}}};
}

// The byte total counts payload only. Eight rows of 64 at destination stride 128 give 512 bytes,
// although they reach from 0 to 960 in the destination.
Copy rows(std::uint32_t from, std::uint32_t to, std::uint32_t count, std::uint32_t row, std::uint32_t source_stride,
          std::uint32_t destination_stride) {
  return Copy{kSource, from, kDestination, to, count * row,
              CopyPattern{CopyPattern::Strided{count, row, source_stride, destination_stride}}};
}

// `count` contiguous copies of `row` bytes at constant strides.
Copies run(std::uint32_t from, std::uint32_t to, std::uint32_t count, std::uint32_t row, std::uint32_t source_stride,
           std::uint32_t destination_stride) {
  Copies out;
  for (std::uint32_t r = 0; r < count; ++r) {
    out.push_back(block(from + r * source_stride, to + r * destination_stride, row));
  }
  return out;
}

Copies concat(Copies a, const Copies& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Each row pairs an input list with its exact merged form; where nothing may merge, the output
// repeats the input.
TEST(CopyRecords, CoalescesRegularRuns) {
  struct Case {
    const char* name;
    Copies input;
    Copies output;
  };
  // The rows of 256 bytes probe one limit by changing one factor at a time. Four aligned rows,
  // 1024 bytes, stay apart; a source offset of 4, six rows instead of four, or 128-byte rows
  // totalling 512 each let them merge. Further down, a run at offsets 0, 4 and 8 ends before 20,
  // because a step of 12 breaks the stride of 4, and a new run starts there.
  const Case cases[] = {
      {"no copies", {}, {}},
      {"eight 64-byte rows become one strided copy", run(0, 0, 8, 64, 64, 128), {rows(0, 0, 8, 64, 64, 128)}},
      {"four large 8-byte aligned rows stay apart", run(0, 0, 4, 256, 256, 512), run(0, 0, 4, 256, 256, 512)},
      {"the same rows from source offset 4 merge", run(4, 0, 4, 256, 256, 512), {rows(4, 0, 4, 256, 256, 512)}},
      {"six large aligned rows merge", run(0, 0, 6, 256, 256, 512), {rows(0, 0, 6, 256, 256, 512)}},
      {"aligned rows of 512 bytes in all merge", run(0, 0, 4, 128, 128, 256), {rows(0, 0, 4, 128, 128, 256)}},
      {"touching rows become one block", run(0, 0, 3, 4, 4, 4), {block(0, 0, 12)}},
      {"rows touching on one side only stay strided", run(0, 64, 3, 4, 4, 8), {rows(0, 64, 3, 4, 4, 8)}},
      {"a 6-byte copy never starts a run", run(0, 0, 3, 6, 8, 8), run(0, 0, 3, 6, 8, 8)},
      {"a run may follow a copy that cannot start one",
       concat({block(0, 0, 6)}, run(8, 8, 2, 4, 4, 4)),
       {block(0, 0, 6), block(8, 8, 8)}},
      {"empty copies never merge", run(0, 0, 3, 0, 4, 4), run(0, 0, 3, 0, 4, 4)},
      {"a falling source offset ends a run", {block(8, 0, 4), block(4, 4, 4)}, {block(8, 0, 4), block(4, 4, 4)}},
      {"a misaligned destination stride blocks a run", run(0, 0, 2, 4, 4, 6), run(0, 0, 2, 4, 4, 6)},
      {"a misaligned first source offset blocks a run", run(2, 0, 2, 4, 4, 4), run(2, 0, 2, 4, 4, 4)},
      {"a change of stride ends a run and the scan goes on after it",
       concat(run(0, 0, 3, 4, 4, 4), run(20, 20, 2, 4, 4, 4)),
       {block(0, 0, 12), block(20, 20, 8)}},
      {"a change of length ends a run", concat(run(0, 0, 2, 4, 4, 4), {block(8, 8, 8)}),
       {block(0, 0, 8), block(8, 8, 8)}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(coalesce_copies(c.input), c.output) << c.name;
  }
}

TEST(CopyRecords, MergedRunTakesItsFirstCopysShardsAndKeepsOthersUntouched) {
  Copies input = run(0, 0, 2, 4, 4, 4);
  // Different shard ids do not stop the merge, and the result keeps those of the first copy.
  // Callers therefore need to pass copies of one shard pair if the ids matter.
  input[1].source = 7;
  input[1].destination = 8;
  // An input that is already strided comes through unchanged, with its own shards and pattern.
  input.push_back(Copy{5, 100, 6, 200, 6, CopyPattern{CopyPattern::Strided{2, 3, 4, 5}}});
  const Copies output = coalesce_copies(input);
  EXPECT_EQ(output, (Copies{block(0, 0, 8), input[2]}));
}

TEST(CopyRecords, BuildsCopiesFromTwoSpanWalks) {
  struct Case {
    const char* name;
    Spans source;
    Spans destination;
    std::uint32_t destination_shard;
    Copies output;
  };
  // Walk order (0 -> 0), (8 -> 32), (4 -> 16), (12 -> 48): two strided pairs
  // as walked, one strided copy once sorted by destination.
  const Spans scattered_source{{0, 4}, {8, 4}, {4, 4}, {12, 4}};
  // Within one shard the first two pieces step by 8 and 32, as do the last two, which gives the
  // two strided records expected below.
  const Spans scattered_destination{{0, 4}, {32, 4}, {16, 4}, {48, 4}};
  // Sorting by destination has to be both harmless and useful. Destinations [4, 12) and [0, 8)
  // share bytes [4, 8), so swapping the writes would change which one lands last. Destinations 16
  // and 0 could be swapped, but the source offsets would then fall from 4 to 0 and two records
  // would remain.
  const Case cases[] = {
      {"empty span lists give no copies", {}, {}, kDestination, {}},
      {"one block onto rows 128 apart", {{0, 512}},
       {{0, 64}, {128, 64}, {256, 64}, {384, 64}, {512, 64}, {640, 64}, {768, 64}, {896, 64}}, kDestination,
       {rows(0, 0, 8, 64, 64, 128)}},
      {"pieces end where either side ends", {{0, 8}}, {{0, 4}, {16, 4}}, kDestination, {rows(0, 0, 2, 4, 4, 16)}},
      {"between distinct shards a scattered run is sorted into one copy", scattered_source, scattered_destination,
       kDestination, {rows(0, 0, 4, 4, 4, 16)}},
      {"within one shard the walk order is kept", scattered_source, scattered_destination, kSource,
       {rows(0, 0, 2, 4, 8, 32), rows(4, 16, 2, 4, 8, 32)}},
      {"overlapping destinations keep the walk order", {{8, 8}, {0, 8}}, {{4, 8}, {0, 8}}, kDestination,
       {block(8, 4, 8), block(0, 0, 8)}},
      {"sorting that saves nothing keeps the walk order", {{0, 4}, {4, 4}}, {{16, 4}, {0, 4}}, kDestination,
       {block(0, 16, 4), block(4, 0, 4)}},
  };
  for (const Case& c : cases) {
    auto copies = Copy::from_spans(c.source, c.destination, kSource, c.destination_shard);
    // The check must stop the test here, since the result is dereferenced below.
    ASSERT_TRUE(copies) << c.name;
    Copies expected = c.output;
    // The helpers always write kDestination, so the expected records are patched for the case
    // within one shard.
    for (Copy& copy : expected) copy.destination = c.destination_shard;
    EXPECT_EQ(*copies, expected) << c.name;
  }
}

TEST(CopyRecords, FromSpansPassesWalkErrorsOn) {
  // The sides total 8 and 4 bytes, so half of the source would have no destination.
  const auto uneven = Copy::from_spans(Spans{{0, 8}}, Spans{{0, 4}}, kSource, kDestination);
  ASSERT_FALSE(uneven);
  EXPECT_EQ(uneven.error(), StorageError::invalid_view());
  // The span ends at 0xFFFFFFF0 + 16 = 2^32, one more than a 32-bit offset can hold.
  const auto wrapping = Copy::from_spans(Spans{{0xFFFFFFF0u, 16}}, Spans{{0, 16}}, kSource, kDestination);
  ASSERT_FALSE(wrapping);
  EXPECT_EQ(wrapping.error(), StorageError::overflow());
}

TEST(CopyRecords, DebugForms) {
  using zur_common::debug_string;
  EXPECT_EQ(debug_string(CopyOrder::Semantic), "Semantic");
  EXPECT_EQ(debug_string(CopyOrder::Physical), "Physical");
  EXPECT_EQ(debug_string(CopyOrder::Panels), "Panels");
  // Fixes the numeric value too, so reordering the enumerators fails here even if their names
  // still print correctly.
  EXPECT_EQ(static_cast<int>(CopyOrder::Panels), 2);
  EXPECT_EQ(debug_string(rows(0, 4, 8, 64, 64, 128)),
            "CopyOperation { source: 1, source_offset: 0, destination: 2, destination_offset: 4, bytes: 512, "
            "pattern: Strided { rows: 8, row_bytes: 64, source_stride: 64, destination_stride: 128 } }");
  // With std::monostate as the shard type a record carries no shard ids, and they print as ().
  // Fields left out show their defaults: zero offsets and a contiguous pattern.
  EXPECT_EQ(debug_string(CopyOperation<std::monostate>{.bytes = 12}),
            "CopyOperation { source: (), source_offset: 0, destination: (), destination_offset: 0, bytes: 12, "
            "pattern: Contiguous }");
  EXPECT_EQ(debug_string(CopyPlan{.clears = {{48, 52}}, .staging = std::nullopt}),
            "CopyPlan { clears: [(48, 52)], staging: None }");
}

}  // namespace

}  // namespace low_copy_records_test
