/*
 * Pins down how the tile graph's records print, number, order, compare and copy, and which broken
 * graphs the checker reports. Most of the later tests start from sample_graph(), a small valid
 * graph for two tiles whose body holds a repeat nested in a repeat, and build a fresh one whenever
 * a change must not leak into the next check. The record tests change one field and expect
 * equality or ordering to notice it. The checker tests break one rule at a time and look for the
 * matching text among the returned problems, so an empty list means a valid graph.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "low_graph_test_support.hpp"
#include "zur-codegen/low/graph/check_tile_graph.hpp"
#include "zur-codegen/low/graph/tile_graph.hpp"
#include "zur-common/debug.hpp"

namespace low_tile_graph_test {

namespace {

using namespace low_test;
using zur_common::debug_string;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// The expected texts fix the conventions that other failure messages here rely on. An alternative
// with a payload prints as Name(payload) and one without as the bare name, a record lists its
// fields in braces, and an optional prints as Some(...) or None.
TEST(TileGraphRecords, DebugForms) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // The last two arguments of repeat(empty_bindings(1), {}, 4, 2) show up as count 4 and as
  // operation 2 in the provenance, whose reason is Repeat.
  const Case cases[] = {
      {debug_string(lg::BlockValueId{7}), "BlockValueId(7)"},
      {debug_string(lg::ExchangePhaseId{7}), "ExchangePhaseId(7)"},
      {debug_string(lg::LocalCopyId{7}), "LocalCopyId(7)"},
      {debug_string(lg::ShardDefinition{lg::ShardDefinition::Value{mid::MidValueId{4}}}), "Value(MidValueId(4))"},
      {debug_string(lg::ShardDefinition{lg::ShardDefinition::ExchangeStaging{}}), "ExchangeStaging"},
      {debug_string(lg::ShardDefinition{lg::ShardDefinition::LocalCopy{id(7)}}), "LocalCopy(BlockValueId(7))"},
      {debug_string(lg::ShardDefinition{lg::ShardDefinition::Staging{}}), "Staging"},
      {debug_string(lg::ShardDefinition{lg::ShardDefinition::Alias{id(1)}}), "Alias(BlockValueId(1))"},
      {debug_string(lg::ShardDefinition{lg::ShardDefinition::WritableAlias{id(2)}}), "WritableAlias(BlockValueId(2))"},
      {debug_string(lg::ShardDefinition{lg::ShardDefinition::Unmaterialized{}}), "Unmaterialized"},
      {debug_string(lg::WorkProvenance{OperationId{2}, std::nullopt, lg::WorkReason::Repeat}),
       "WorkProvenance { operation: Some(OperationId(2)), value: None, reason: Repeat }"},
      {debug_string(lg::WorkProvenance{std::nullopt, mid::MidValueId{3}, lg::WorkReason::LayoutRearrangement}),
       "WorkProvenance { operation: None, value: Some(MidValueId(3)), reason: LayoutRearrangement }"},
      {debug_string(lg::ShardView{id(3), {{1, 0, 4, 8}}}),
       "ShardView { shard: BlockValueId(3), extents: [ShardExtent { axis: 1, start: 0, logical_end: 4, physical_end: 8 "
       "}] }"},
      {debug_string(exchange(3)), "Exchange(ExchangePhaseId(3))"},
      {debug_string(copy_op(1, 2)), "Copy { tile: 1, copy: LocalCopyId(2) }"},
      {debug_string(kernel(1, 5)), "Kernel { tile: 1, run: 5 }"},
      {debug_string(checkpoint(0, 2)), "Checkpoint { parity: 0, operation: OperationId(2) }"},
      {debug_string(repeat(empty_bindings(1), {}, 4, 2)),
       "Repeat(BlockRepeat { bindings: [BlockRepeatBinding { carried: [], invariant: [], iterated: [], tile: 0 }], "
       "body: BlockRegion { operations: [] }, provenance: WorkProvenance { operation: Some(OperationId(2)), value: "
       "None, reason: Repeat }, count: 4 })"},
      {debug_string(lg::RepeatCarried{id(1), id(2), id(3), id(4)}),
       "RepeatCarried { initial: BlockValueId(1), argument: BlockValueId(2), yield: BlockValueId(3), result: "
       "BlockValueId(4) }"},
      {debug_string(lg::RepeatIterated{{id(5), id(6)}, id(7), 64, 32}),
       "RepeatIterated { blocks: [BlockValueId(5), BlockValueId(6)], argument: BlockValueId(7), stride: 64, "
       "alignment: 32 }"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.text, c.expected);
}

// The expected numbers are the positions of the alternatives inside their variants. Inserting or
// moving an alternative anywhere but at the end shifts the later positions and fails here, even
// though every name still prints correctly.
TEST(TileGraphRecords, TagsFollowTheDeclaredOrder) {
  const std::vector<std::pair<lg::ShardDefinition, std::size_t>> definitions = {
      {{lg::ShardDefinition::Value{}}, 0}, {{lg::ShardDefinition::ExchangeStaging{}}, 1},
      {{lg::ShardDefinition::LocalCopy{}}, 2}, {{lg::ShardDefinition::Staging{}}, 3},
      {{lg::ShardDefinition::Alias{}}, 4}, {{lg::ShardDefinition::WritableAlias{}}, 5},
      {{lg::ShardDefinition::Unmaterialized{}}, 6}};
  for (const auto& [definition, tag] : definitions) EXPECT_EQ(definition.value.index(), tag) << debug_string(definition);

  const std::vector<std::pair<lg::BlockOperation, std::size_t>> operations = {
      {exchange(0), 0}, {copy_op(0, 0), 1}, {kernel(0, 0), 2}, {repeat({}, {}, 1), 3}, {checkpoint(0, 0), 4}};
  for (const auto& [operation, tag] : operations) EXPECT_EQ(operation.value.index(), tag) << debug_string(operation);

  // The reasons are a plain enum, so their numbers are checked through casts; reordering the
  // enumerators would change them without any compile error.
  EXPECT_EQ(static_cast<int>(lg::WorkReason::OperatorKernel), 0);
  EXPECT_EQ(static_cast<int>(lg::WorkReason::OperatorInputs), 1);
  EXPECT_EQ(static_cast<int>(lg::WorkReason::PrecisionCast), 2);
  EXPECT_EQ(static_cast<int>(lg::WorkReason::LayoutRearrangement), 3);
  EXPECT_EQ(static_cast<int>(lg::WorkReason::Repeat), 4);
}

// The shard id decides first, so shard 0 with large extents still precedes shard 1 with none.
// After that the extent lists compare like words: {0,0,4,4},{1,0,1,1} comes before {0,0,4,8}
// because the first extent already differs in its physical end, 4 against 8, and the longer length
// no longer matters.
TEST(TileGraphRecords, ShardViewsOrderByShardThenExtentsElementByElement) {
  using E = layout::ShardExtent;
  // Each view orders strictly before the next.
  const std::vector<lg::ShardView> ascending = {
      {id(0), {E{0, 5, 9, 9}, E{1, 0, 4, 4}}},
      {id(1), {}},
      {id(1), {E{0, 0, 4, 4}}},                  // a prefix orders first
      {id(1), {E{0, 0, 4, 4}, E{1, 0, 1, 1}}},
      {id(1), {E{0, 0, 4, 8}}},                  // physical end last
      {id(1), {E{0, 0, 5, 5}}},                  // then logical end
      {id(1), {E{0, 1, 2, 2}}},                  // then start
      {id(1), {E{1, 0, 0, 0}}},                  // axis first
      {id(2), {E{0, 0, 1, 1}}},
  };
  // Writing the bound as i + 1 < size avoids subtracting from an unsigned size. Testing both
  // directions shows a strict order: neighbours may neither be equivalent nor precede each other
  // mutually.
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    EXPECT_LT(ascending[i], ascending[i + 1]) << i;
    EXPECT_FALSE(ascending[i + 1] < ascending[i]) << i;
  }
  // Starting from the reverse order makes the set do the sorting. A set also drops elements that
  // its ordering treats as equivalent, so two views the comparison could not tell apart would
  // leave the result shorter than the input.
  std::vector<lg::ShardView> shuffled(ascending.rbegin(), ascending.rend());
  std::set<lg::ShardView> sorted(shuffled.begin(), shuffled.end());
  EXPECT_EQ(std::vector<lg::ShardView>(sorted.begin(), sorted.end()), ascending);
}

// Equality has to follow a repeat into its bindings and its body, down through the nested repeat.
// The changes touch different depths, so a comparison that stopped early, or that compared the
// address of the repeat instead of its content, would miss some of them.
TEST(TileGraphRecords, OperationEqualityRecursesIntoRepeats) {
  const lg::TileGraph graph = sample_graph();
  // Operation 3 of the sample body is the outer repeat, and operation 1 of its own body is the
  // inner one that the nested changes reach through repeat_at.
  const lg::BlockOperation& original = graph.body.operations[3];
  EXPECT_EQ(original, lg::BlockOperation(original));

  const std::vector<std::pair<const char*, std::function<void(lg::BlockRepeat&)>>> changes = {
      {"count", [](lg::BlockRepeat& r) { r.count = 4; }},
      {"provenance", [](lg::BlockRepeat& r) { r.provenance.reason = lg::WorkReason::OperatorKernel; }},
      {"binding tile", [](lg::BlockRepeat& r) { r.bindings[1].tile = 0; }},
      {"carried shard", [](lg::BlockRepeat& r) { r.bindings[0].carried[0].yield = id(2); }},
      {"body", [](lg::BlockRepeat& r) { r.body.operations[0] = kernel(0, 0); }},
      {"nested body", [](lg::BlockRepeat& r) { repeat_at(r.body, 1).body.operations[0] = copy_op(0, 0); }},
      {"nested count", [](lg::BlockRepeat& r) { repeat_at(r.body, 1).count = 7; }},
  };
  for (const auto& [name, change] : changes) {
    // Copying an operation has to clone the repeat it points to. If both copies shared one repeat,
    // the change below would reach the original as well, the two would still compare equal, and
    // the expectation would fail.
    lg::BlockOperation changed = original;
    change(*std::get<lg::BlockOperation::Repeat>(changed.value).repeat);
    EXPECT_NE(changed, original) << name;
  }
  EXPECT_NE(kernel(0, 1), kernel(1, 1));
  EXPECT_NE(checkpoint(0, 1), checkpoint(1, 1));
  // Both operations carry the number 1, so the kind of operation must take part in the comparison
  // and not just the payload.
  EXPECT_NE(exchange(1), kernel(0, 1));
}

// A deep copy must equal its source at first and then share nothing that can be changed. The edits
// below reach shards, nested repeat bodies, bindings, kernel operands and mid-level values,
// because each of these sits in a different container that a shallow copy could leave shared.
TEST(TileGraphRecords, DeepCopyEqualsAndChangesAlone) {
  const lg::TileGraph original = sample_graph();
  // The text is taken before anything is changed, so it still describes the untouched graph if a
  // later edit to the copy were to reach the original.
  const std::string before = debug_string(original);
  lg::TileGraph copy = lg::deep_copy(original);
  EXPECT_EQ(copy, original);
  EXPECT_EQ(debug_string(copy), before);

  // What the tile mapping does: move every shard and every operation.
  for (lg::BlockValue& value : copy.values) value.tile = static_cast<std::uint16_t>(1 - value.tile);
  // This edit sits two repeats deep, the place where a copy that cloned just the outer repeat
  // would still write into the original's inner body.
  repeat_at(repeat_at(copy.body, 3).body, 1).body.operations[0] = copy_op(0, 0);
  repeat_at(copy.body, 3).bindings[0].carried.clear();
  copy.kernel_runs[0].operands[0].views[0].extents[0].start = 1;
  copy.mid_values[1].tile_offset = 3;

  EXPECT_NE(copy, original);
  EXPECT_EQ(debug_string(original), before);
  // Comparing with a newly built sample complements the text check, since it would also notice a
  // changed field that the debug form leaves out.
  EXPECT_EQ(original, sample_graph());
  // The immutable descriptions may stay shared.
  EXPECT_EQ(*copy.kernel_runs[1].metadata, *original.kernel_runs[1].metadata);
}

TEST(TileGraphRecords, EqualityComparesKernelDescriptionsByContent) {
  lg::TileGraph a = sample_graph();
  lg::TileGraph b = sample_graph();
  // The two graphs must hold separate metadata objects for the next check to mean anything. With
  // one shared object, a comparison by address would pass as well.
  ASSERT_NE(a.kernel_runs[0].metadata, b.kernel_runs[0].metadata);
  EXPECT_EQ(a, b);
  // The description is copied, edited and then swapped in as a whole, which leaves any other
  // holder of the old object unaffected. Just the reason differs afterwards, so the inequality
  // below comes from the content.
  auto metadata = std::make_shared<lg::KernelRunMetadata>(*b.kernel_runs[0].metadata);
  metadata->provenance.reason = lg::WorkReason::PrecisionCast;
  b.kernel_runs[0].metadata = metadata;
  EXPECT_NE(a, b);
  // Resetting b removes the metadata change, so the different origin is the sole reason for the
  // next inequality.
  b = sample_graph();
  b.mid_values[0].origin = zur_codegen::graph::ValueId{5};
  EXPECT_NE(a, b);
}

// The sample must be free of problems for the broken variants below to be meaningful: whatever
// they report then stems from their own change.
TEST(CheckTileGraph, AcceptsTheSampleGraph) { EXPECT_THAT(lg::check_tile_graph(sample_graph()), IsEmpty()); }

// Each case damages a valid graph in one place and names the text the checker must produce for it.
// The path in the text, such as body[3].body[1].body[1], spells out the way through nested
// repeats, so the cases also check that the walk into repeat bodies keeps track of its position.
TEST(CheckTileGraph, ReportsEveryBrokenInvariant) {
  struct Case {
    const char* name;
    std::function<void(lg::TileGraph&)> change;
    // This is matched as a part of the message, so a case may give just its beginning, as in
    // "inputs[0] names BlockValueId(7)".
    const char* problem;
    // Whether it is the only problem.
    bool single = true;
  };
  // Several cases use the first number past the end, to catch a bound that is off by one: with 5
  // shards BlockValueId(5) is refused, with 2 tiles so is tile 2, and with 2 kernel runs so is run
  // 2. Three cases do not insist on a single problem. Swapping the tiles of two bindings, for
  // example, puts both out of order, and a tile count of 0 leaves no valid tile for the shards
  // either.
  const Case cases[] = {
      {"no tiles", [](lg::TileGraph& g) { g.tile_count = 0; }, "tile_count is 0", false},
      {"shard id", [](lg::TileGraph& g) { g.values[2].id = id(3); }, "values[2] has id BlockValueId(3)"},
      {"shard tile", [](lg::TileGraph& g) { g.values[1].tile = 2; }, "values[1] is on tile 2 of 2"},
      {"alias target", [](lg::TileGraph& g) { g.values[4].definition = {lg::ShardDefinition::Alias{id(5)}}; },
       "values[4] names BlockValueId(5) of 5 shards"},
      {"value of a shard", [](lg::TileGraph& g) { g.values[0].definition = {lg::ShardDefinition::Value{mid::MidValueId{2}}}; },
       "values[0] names MidValueId(2) of 2 mid-level values"},
      {"mid-level value id", [](lg::TileGraph& g) { g.mid_values[1].id = mid::MidValueId{0}; },
       "mid_values[1] has id MidValueId(0)"},
      {"phase id", [](lg::TileGraph& g) { g.exchange_phases[0].id = lg::ExchangePhaseId{1}; },
       "exchange_phases[0] has id ExchangePhaseId(1)"},
      {"exchange destination", [](lg::TileGraph& g) { g.exchange_phases[0].exchanges[0].destinations.push_back(view(9)); },
       "exchange_phases[0] names BlockValueId(9) of 5 shards"},
      {"input shard", [](lg::TileGraph& g) { g.inputs[0].shards.push_back(id(7)); }, "inputs[0] names BlockValueId(7)"},
      {"kernel operand", [](lg::TileGraph& g) { g.kernel_runs[1].operands[0].views[0].shard = id(5); },
       "kernel_runs[1] names BlockValueId(5)"},
      {"kernel output", [](lg::TileGraph& g) { g.kernel_runs[0].extra_outputs.push_back(view(8)); },
       "kernel_runs[0] names BlockValueId(8)"},
      {"kernel metadata", [](lg::TileGraph& g) { g.kernel_runs[0].metadata = nullptr; }, "kernel_runs[0] has no metadata"},
      {"copy destination", [](lg::TileGraph& g) { g.copies[0].destination = id(6); }, "copies[0] names BlockValueId(6)"},
      {"value order", [](lg::TileGraph& g) { std::swap(g.value_blocks[0], g.value_blocks[1]); },
       "value_blocks[1] is out of value order"},
      {"value without shards", [](lg::TileGraph& g) { g.value_blocks[0].blocks.clear(); }, "value_blocks[0] has no shards"},
      {"output value", [](lg::TileGraph& g) { g.outputs[0].value = mid::MidValueId{3}; }, "outputs[0] names MidValueId(3)"},
      {"operation value", [](lg::TileGraph& g) { g.operations[0].second.push_back(mid::MidValueId{2}); },
       "operations[0] names MidValueId(2)"},
      {"missing phase", [](lg::TileGraph& g) { g.body.operations.push_back(exchange(1)); },
       "body[5] names missing ExchangePhaseId(1)"},
      {"copy tile", [](lg::TileGraph& g) { g.body.operations[2] = copy_op(2, 0); }, "body[2] is on tile 2 of 2"},
      {"missing copy", [](lg::TileGraph& g) { g.body.operations[2] = copy_op(1, 1); }, "body[2] names missing LocalCopyId(1)"},
      {"kernel tile", [](lg::TileGraph& g) { g.body.operations[1] = kernel(5, 0); }, "body[1] is on tile 5 of 2"},
      {"missing kernel run", [](lg::TileGraph& g) { g.body.operations[1] = kernel(0, 2); },
       "body[1] names missing kernel run 2"},
      {"too few bindings", [](lg::TileGraph& g) { repeat_at(g.body, 3).bindings.pop_back(); },
       "body[3] has 1 bindings for 2 tiles"},
      {"bindings out of tile order", [](lg::TileGraph& g) { std::swap(repeat_at(g.body, 3).bindings[0].tile, repeat_at(g.body, 3).bindings[1].tile); },
       "body[3].bindings[0] is for tile 1", false},
      {"carried shard", [](lg::TileGraph& g) { repeat_at(g.body, 3).bindings[0].carried[0].result = id(5); },
       "body[3].bindings[0] names BlockValueId(5)"},
      {"iterated block", [](lg::TileGraph& g) { repeat_at(g.body, 3).bindings[1].iterated.push_back({{id(3), id(9)}, id(3), 32, 8}); },
       "body[3].bindings[1] names BlockValueId(9)"},
      {"nested repeat bindings", [](lg::TileGraph& g) { repeat_at(repeat_at(g.body, 3).body, 1).bindings.push_back({}); },
       "body[3].body[1] has 3 bindings for 2 tiles", false},
      {"nested kernel tile", [](lg::TileGraph& g) { repeat_at(g.body, 3).body.operations[0] = kernel(3, 1); },
       "body[3].body[0] is on tile 3 of 2"},
      {"checkpoint in a repeat body", [](lg::TileGraph& g) { repeat_at(repeat_at(g.body, 3).body, 1).body.operations.push_back(checkpoint(0, 1)); },
       "body[3].body[1].body[1] is a checkpoint inside a repeat body"},
      {"checkpoint parity", [](lg::TileGraph& g) { g.body.operations[4] = checkpoint(2, 1); }, "body[4] has parity 2"},
  };
  for (const Case& c : cases) {
    // A new graph for each case keeps earlier damage from adding problems to later cases.
    lg::TileGraph graph = sample_graph();
    c.change(graph);
    const std::vector<std::string> problems = lg::check_tile_graph(graph);
    // Finding the expected text shows that the rule is enforced. The count below adds that one
    // mistake is reported once and that checking continues without follow-on complaints about
    // intact parts of the graph.
    EXPECT_THAT(problems, Contains(HasSubstr(c.problem))) << c.name;
    if (c.single) {
      EXPECT_THAT(problems, SizeIs(1)) << c.name << ": " << debug_string(problems);
    }
  }
}

}  // namespace

}  // namespace low_tile_graph_test
