/*
 * Builds small tile graphs by hand and checks that neighbouring copies which continue each other
 * are folded into one. A fixed set of shards is wrapped around the copies and operations of a
 * case; merge_copies is called directly for its count, and simplify for the finished graph, whose
 * copy ids are dense again. Operations name copies by their index in the graph's copy list, so
 * expected copies and expected operations have to be read together. The last test captures the
 * pass's log output through an installed sink.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "low_graph_test_support.hpp"
#include "zur-codegen/low/graph/check_tile_graph.hpp"
#include "zur-codegen/low/passes/compact_copies.hpp"
#include "zur-codegen/low/passes/merge_copies.hpp"
#include "zur-codegen/low/passes/simplify.hpp"
#include "zur-common/debug.hpp"
#include "zur-common/log.hpp"
#include "zur-common/testing/json_value.hpp"

namespace low_copy_merging_test {

namespace {

using namespace low_test;
using zur_codegen::low::copy::CopyPattern;
using zur_codegen::low::passes::compact_copies;
using zur_codegen::low::passes::merge_copies;
using zur_codegen::low::passes::simplify;
using Copy = zur_codegen::low::copy::CopyOperation<lg::BlockValueId>;
using Operations = std::vector<lg::BlockOperation>;
using ::testing::IsEmpty;

// Offsets and length are in bytes. The pattern is left value-initialized, and strided() builds on
// this by replacing it.
Copy contiguous(std::uint32_t source, std::uint32_t destination, std::uint32_t source_offset,
                std::uint32_t destination_offset, std::uint32_t bytes) {
  return Copy{id(source), source_offset, id(destination), destination_offset, bytes, {}};
}

Copy strided(std::uint32_t source, std::uint32_t destination, std::uint32_t source_offset,
             std::uint32_t destination_offset, std::uint32_t rows, std::uint32_t row_bytes) {
  // Both strides equal row_bytes, so the rows touch: strided(0, 1, 0, 128, 2, 32) moves the same
  // 64 bytes as contiguous(0, 1, 0, 128, 64). The strided cases in the table are therefore refused
  // for their pattern alone, since their offsets do continue each other.
  Copy copy = contiguous(source, destination, source_offset, destination_offset, rows * row_bytes);
  copy.pattern = {CopyPattern::Strided{rows, row_bytes, row_bytes, row_bytes}};
  return copy;
}

// Two tiles. Shards 0 and 1 on tile 0 have storage of their own, shard 2 on
// tile 0 aliases shard 0, shard 3 is on tile 1 and shard 4 on tile 0; one
// GELU run and one exchange phase for the operations to name.
lg::TileGraph graph_with(std::vector<Copy> copies, Operations operations) {
  lg::TileGraph graph;
  graph.tile_count = 2;
  // A shard's position in this list is its id, so entries may not be reordered. The roots handed
  // to merge_copies in the table test mirror the list, with shard 2 mapped to shard 0.
  graph.values = {shard(0, 0, {lg::ShardDefinition::Staging{}}), shard(1, 0, {lg::ShardDefinition::Staging{}}),
                  shard(2, 0, {lg::ShardDefinition::WritableAlias{id(0)}}),
                  shard(3, 1, {lg::ShardDefinition::Staging{}}), shard(4, 0, {lg::ShardDefinition::Staging{}})};
  // The phase sends from shard 0 on tile 0 to shard 3 on tile 1.
  graph.exchange_phases = {lg::ExchangePhase{{lg::LogicalExchange{view(0), {view(3)}, {}}}, {}, {}}};
  graph.kernel_runs = {gelu_run(0, 4)};
  graph.copies = std::move(copies);
  graph.body.operations = std::move(operations);
  return graph;
}

// The two copies of the worked example: 64 bytes from 0 to 128, then 32
// bytes from 64 to 192, both from shard 0 into shard 1.
std::vector<Copy> pair() { return {contiguous(0, 1, 0, 128, 64), contiguous(0, 1, 64, 192, 32)}; }

struct Case {
  const char* name;
  std::vector<Copy> copies;
  Operations operations;
  // Number of copies folded away, which is what merge_copies returns: three copies that become one
  // count as 2. At 0 the two expected fields below are not read.
  std::size_t merged;
  // Left empty when the graph must not change.
  std::vector<Copy> expected_copies;
  Operations expected_operations;
};

TEST(CopyMerging, FoldsOnlyCopiesThatContinueEachOtherUndisturbed) {
  // The first argument of copy_op is the tile, the second the copy's index. In the wrapping case
  // 0xFFFFFF00 + 0x100 is 2^32, which is 0 in 32 bits and so equals the next source offset; only a
  // sum that does not wrap tells the two apart. In the length case both offsets do continue, but
  // 0x80000000 + 0x80000000 bytes does not fit the 32-bit length.
  const std::vector<Case> cases = {
      {"adjacent", pair(), {copy_op(0, 0), copy_op(0, 1)}, 1, {contiguous(0, 1, 0, 128, 96)}, {copy_op(0, 0)}},
      {"kernel on the same tile", pair(), {copy_op(0, 0), kernel(0, 0), copy_op(0, 1)}, 0, {}, {}},
      {"kernel on another tile",
       pair(),
       {copy_op(0, 0), kernel(1, 0), copy_op(0, 1)},
       1,
       {contiguous(0, 1, 0, 128, 96)},
       {copy_op(0, 0), kernel(1, 0)}},
      {"copy on another tile",
       {contiguous(0, 1, 0, 128, 64), contiguous(3, 3, 0, 16, 8), contiguous(0, 1, 64, 192, 32)},
       {copy_op(0, 0), copy_op(1, 1), copy_op(0, 2)},
       1,
       {contiguous(0, 1, 0, 128, 96), contiguous(3, 3, 0, 16, 8)},
       {copy_op(0, 0), copy_op(1, 1)}},
      {"exchange between", pair(), {copy_op(0, 0), exchange(0), copy_op(0, 1)}, 0, {}, {}},
      {"checkpoint between", pair(), {copy_op(0, 0), checkpoint(0, 1), copy_op(0, 1)}, 0, {}, {}},
      {"repeat between", pair(), {copy_op(0, 0), repeat(empty_bindings(2), {}, 2), copy_op(0, 1)}, 0, {}, {}},
      {"copy on the same tile between",
       {contiguous(0, 1, 0, 128, 64), contiguous(4, 4, 0, 8, 4), contiguous(0, 1, 64, 192, 32)},
       {copy_op(0, 0), copy_op(0, 1), copy_op(0, 2)},
       0,
       {},
       {}},
      {"within one storage root",
       {contiguous(0, 2, 0, 128, 64), contiguous(0, 2, 64, 192, 32)},
       {copy_op(0, 0), copy_op(0, 1)},
       0,
       {},
       {}},
      {"onto itself",
       {contiguous(1, 1, 0, 128, 64), contiguous(1, 1, 64, 192, 32)},
       {copy_op(0, 0), copy_op(0, 1)},
       0,
       {},
       {}},
      {"strided open copy",
       {strided(0, 1, 0, 128, 2, 32), contiguous(0, 1, 64, 192, 32)},
       {copy_op(0, 0), copy_op(0, 1)},
       0,
       {},
       {}},
      {"strided next copy",
       {contiguous(0, 1, 0, 128, 64), strided(0, 1, 64, 192, 2, 16)},
       {copy_op(0, 0), copy_op(0, 1)},
       0,
       {},
       {}},
      {"different destination",
       {contiguous(0, 1, 0, 128, 64), contiguous(0, 4, 64, 192, 32)},
       {copy_op(0, 0), copy_op(0, 1)},
       0,
       {},
       {}},
      {"different source",
       {contiguous(0, 1, 0, 128, 64), contiguous(4, 1, 64, 192, 32)},
       {copy_op(0, 0), copy_op(0, 1)},
       0,
       {},
       {}},
      {"gap in the destination",
       {contiguous(0, 1, 0, 128, 64), contiguous(0, 1, 64, 200, 32)},
       {copy_op(0, 0), copy_op(0, 1)},
       0,
       {},
       {}},
      {"in reverse order", pair(), {copy_op(0, 1), copy_op(0, 0)}, 0, {}, {}},
      {"offsets that only meet after wrapping",
       {contiguous(0, 1, 0xFFFFFF00u, 0, 0x100), contiguous(0, 1, 0, 0x100, 8)},
       {copy_op(0, 0), copy_op(0, 1)},
       0,
       {},
       {}},
      {"length past 32 bits",
       {contiguous(0, 1, 0, 0, 0x80000000u), contiguous(0, 1, 0x80000000u, 0x80000000u, 0x80000000u)},
       {copy_op(0, 0), copy_op(0, 1)},
       0,
       {},
       {}},
      {"three in a row",
       {contiguous(0, 1, 0, 128, 64), contiguous(0, 1, 64, 192, 32), contiguous(0, 1, 96, 224, 16)},
       {copy_op(0, 0), copy_op(0, 1), copy_op(0, 2)},
       2,
       {contiguous(0, 1, 0, 128, 112)},
       {copy_op(0, 0)}},
      {"inside a repeat body",
       pair(),
       {kernel(0, 0), repeat(empty_bindings(2), {copy_op(0, 0), copy_op(0, 1)}, 2)},
       1,
       {contiguous(0, 1, 0, 128, 96)},
       {kernel(0, 0), repeat(empty_bindings(2), {copy_op(0, 0)}, 2)}},
      // Growing a copy that another operation also runs would change that
      // other use too.
      {"copy named twice",
       pair(),
       {copy_op(0, 0), copy_op(0, 1), repeat(empty_bindings(2), {copy_op(0, 0)}, 2)},
       0,
       {},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const lg::TileGraph before = graph_with(c.copies, c.operations);
    // A malformed case would prove nothing about the pass, so the input has to satisfy the graph
    // checker first.
    ASSERT_THAT(lg::check_tile_graph(before), IsEmpty());

    lg::TileGraph graph = before;
    // Indexed by shard id, giving the shard that owns the storage. Entry 2 is 0 because shard 2 is
    // an alias, which makes a copy from 0 to 2 a copy within one root.
    const std::vector<lg::BlockValueId> roots = {id(0), id(1), id(0), id(3), id(4)};
    EXPECT_EQ(merge_copies(graph.body.operations, graph.copies, roots), c.merged);

    // merge_copies has edited the operations and copies in place, so simplify needs a fresh graph
    // or it would find the merging already done.
    graph = before;
    simplify(graph);
    EXPECT_THAT(lg::check_tile_graph(graph), IsEmpty());
    if (c.merged == 0) {
      // The whole graph is compared, so copies may not even be renumbered when nothing merged. The
      // case in reverse order depends on this: it names copy 1 first, and numbering by first
      // mention would swap the two.
      EXPECT_EQ(graph, before);
      continue;
    }
    EXPECT_EQ(graph.copies, c.expected_copies);
    EXPECT_EQ(graph.body.operations, c.expected_operations);
  }
}

TEST(CopyMerging, RenumbersSurvivingCopiesInOrderOfFirstMention) {
  // Copy 2 continues copy 1 and goes; the rest are first named in the order
  // 1, 3 (inside the repeat), 0, and copy 3 is named again afterwards.
  lg::TileGraph graph = graph_with(
      {contiguous(3, 3, 0, 32, 8), contiguous(0, 1, 0, 128, 64), contiguous(0, 1, 64, 192, 32),
       contiguous(4, 1, 0, 0, 16)},
      {copy_op(0, 1), copy_op(0, 2), repeat(empty_bindings(2), {copy_op(0, 3)}, 3), copy_op(1, 0), copy_op(0, 3)});
  simplify(graph);
  EXPECT_THAT(lg::check_tile_graph(graph), IsEmpty());
  // Copies 1 and 2 become 96 bytes under id 0, copy 3 becomes 1 and copy 0 becomes 2.
  EXPECT_EQ(graph.copies,
            (std::vector<Copy>{contiguous(0, 1, 0, 128, 96), contiguous(4, 1, 0, 0, 16), contiguous(3, 3, 0, 32, 8)}));
  // Both mentions of old copy 3, inside the repeat and after it, have to follow to the new id 1.
  EXPECT_EQ(graph.body.operations,
            (Operations{copy_op(0, 0), repeat(empty_bindings(2), {copy_op(0, 1)}, 3), copy_op(1, 2), copy_op(0, 1)}));

  // Compaction alone drops what nothing names and keeps named copies dense.
  Operations operations = {copy_op(0, 2), copy_op(1, 2), copy_op(0, 0)};
  std::vector<Copy> compacted;
  // The operations are rewritten in place while the kept copies go to the separate output. First
  // mentions come in the order 2, 0, so copy 2 becomes 0, copy 0 becomes 1, and copy 1, which
  // nothing names, is dropped.
  compact_copies(operations, {contiguous(0, 1, 0, 0, 4), contiguous(0, 1, 4, 4, 4), contiguous(3, 3, 0, 0, 4)},
                 compacted);
  EXPECT_EQ(compacted, (std::vector<Copy>{contiguous(3, 3, 0, 0, 4), contiguous(0, 1, 0, 0, 4)}));
  EXPECT_EQ(operations, (Operations{copy_op(0, 0), copy_op(1, 0), copy_op(0, 1)}));
}

TEST(CopyMerging, LogsTheMergeCountOnlyWhenSomethingMerged) {
  static std::ostringstream sink;  // outlives the test: the writer stays installed
  // The sink is static, so text from an earlier run of this test in the same process would
  // otherwise be counted again.
  sink.str("");
  zur_common::log::install(
      {*zur_common::log::Filter::parse("zur_codegen::low::passes=debug"), zur_common::log::Format::Json}, &sink);
  // The exchange between the two copies blocks the merge, so this call has to stay silent.
  lg::TileGraph unchanged = graph_with(pair(), {copy_op(0, 0), exchange(0), copy_op(0, 1)});
  simplify(unchanged);
  lg::TileGraph merged = graph_with(pair(), {copy_op(0, 0), copy_op(0, 1)});
  simplify(merged);
  // Replaces the debug filter and the JSON format before the sink is read, so that later tests do
  // not run under this configuration.
  zur_common::log::install({zur_common::log::Filter{}, zur_common::log::Format::Text}, nullptr);

  std::vector<zur_common::testing::JsonValue> events;
  std::istringstream lines(sink.str());
  for (std::string line; std::getline(lines, line);) events.push_back(zur_common::testing::JsonValue::parse(line));
  // Each line of the sink is one JSON event. Exactly one event for two simplify calls shows that
  // the graph without a merge logged nothing.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["level"], "DEBUG");
  EXPECT_EQ(events[0]["target"], "zur_codegen::low::passes");
  // The count is expected as the string "1", not as a JSON number.
  EXPECT_EQ(events[0]["fields"],
            zur_common::testing::JsonValue::parse(R"({"message": "merged adjacent mid copies", "merged": "1"})"));
}

}  // namespace

}  // namespace low_copy_merging_test
