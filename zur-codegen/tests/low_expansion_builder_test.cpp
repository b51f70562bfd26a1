/*
 * Checks how a tile graph builder is set up from a mid program, and the provenance, error texts
 * and cache switch that go with it. The helpers build small programs whose value ids equal their
 * positions, and the tests mark values as used through inputs, outputs or operations, because
 * create cuts shards for used values only. Shard ids run upward in value order, so expected ids
 * and tiles can be worked out by hand.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <oneapi/tbb/task_arena.h>

#include "layout_fixtures.hpp"
#include "low_graph_test_support.hpp"
#include "zur-codegen/low/expand/expansion_error.hpp"
#include "zur-codegen/low/expand/operation_provenance.hpp"
#include "zur-codegen/low/expand/tile_graph_builder.hpp"
#include "zur-common/debug.hpp"
#include "zur-common/error.hpp"

namespace low_expansion_builder_test {

namespace {

using namespace low_test;
namespace expand = zur_codegen::low::expand;
namespace op = zur_codegen::mid::op;
namespace primitive = zur_codegen::mid::primitive;
using expand::ExpansionError;
using expand::TileGraphBuilder;
using mid::MidValueId;
using zur_common::debug_string;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Rows of the first axis dealt out one per tile.
layout::TensorType rows_on_tiles(std::uint16_t tiles, std::uint32_t rows) {
  using namespace layout_fixtures;
  layout::TensorType type = f16_row_major({rows, 16});
  // The cut uses Padding::Reject, and callers pass a row count that is a multiple of the tile
  // count: 3 tiles and 6 rows give two rows per tile.
  type.format.layout = layout_fixtures::row_major(tiles, 1, {cut(from_start(0), tiles, 1, Padding::Reject)});
  return type;
}

// Value i gets id i and types[i], so tests can name values by position. The offsets list may be
// shorter than the types; values past its end keep the tile offset that mid_value gives them.
mid::MidProgram program_of(std::uint16_t tile_count, std::vector<layout::TensorType> types,
                           std::vector<std::uint16_t> offsets = {}) {
  mid::MidProgram program;
  program.tile_count = tile_count;
  for (std::uint32_t i = 0; i < types.size(); ++i) {
    mid::MidValue value = mid_value(i);
    value.tensor_type = types[i];
    if (i < offsets.size()) value.tile_offset = offsets[i];
    program.values.push_back(std::move(value));
  }
  return program;
}

// Ids are given as plain numbers and are not checked against a program, which lets a test name a
// value that does not exist.
mid::MidOperation operation(mid::MidOperationKind kind, std::vector<std::uint32_t> inputs,
                            std::vector<std::uint32_t> results, std::optional<std::uint32_t> source = std::nullopt) {
  std::vector<MidValueId> input_ids;
  std::vector<MidValueId> result_ids;
  for (const auto i : inputs) input_ids.push_back(MidValueId{i});
  for (const auto r : results) result_ids.push_back(MidValueId{r});
  std::optional<OperationId> source_id;
  if (source) source_id = OperationId{*source};
  return mid::MidOperation{.source = source_id,
                           .inputs = std::move(input_ids),
                           .results = std::move(result_ids),
                           .kind = std::move(kind)};
}

mid::MidOperationKind copy_kind() {
  return {primitive::Primitive{primitive::Primitive::Copy{}}};
}

mid::MidInput input(const char* name, std::uint32_t value) {
  return mid::MidInput{name, zur_codegen::graph::GraphInputKind::Parameter, MidValueId{value}};
}

// Uses are spread over many places: inputs, outputs, operands, results, deferred inputs, iterated
// inputs and a repeat's arguments, yields and body. Missing one of them would leave that value
// without blocks and shift the shard ids of the values after it.
TEST(TileGraphBuilder, CutsEveryUsedValueAndOnlyThose) {
  // 0: input; 1: output nothing produces; 2 -> 3 an operator with a deferred
  // input (producer 4, source 5); 6 and 12 unused; a repeat iterating over 7
  // whose body takes argument 8 to 10 and yields 9, with result 11.
  mid::MidProgram program = program_of(2, std::vector<layout::TensorType>(13, rows_on_tiles(2, 2)));
  program.inputs = {input("x", 0)};
  program.outputs = {MidValueId{1}};
  mid::OperatorOperation operator_op;
  operator_op.deferred_inputs = {std::nullopt,
                                 op::DeferredInputPlan{MidValueId{4}, MidValueId{5}, {}}};
  mid::MidRepeat repeat;
  // The body runs twice but its values are cut once: 8, 9 and 10 have two shards each, one per
  // tile, whatever the count.
  repeat.count = 2;
  repeat.iterated_inputs = {{MidValueId{7}}};
  repeat.body.arguments = {MidValueId{8}};
  repeat.body.yields = {MidValueId{9}};
  repeat.body.operations = {operation(copy_kind(), {8}, {10})};
  program.operations = {operation({std::move(operator_op)}, {2}, {3}, 1),
                        operation({std::move(repeat)}, {}, {11}, 2)};

  auto builder = TileGraphBuilder::create(program);
  ASSERT_TRUE(builder) << builder.error().message();
  const std::vector<std::uint32_t> used = {0, 1, 2, 3, 4, 5, 7, 8, 9, 10, 11};
  // Eleven used values on two tiles make 22 shards, while blocks keeps a slot for each of the 13
  // values so that it can be indexed by value id.
  ASSERT_EQ(builder->values.size(), 2 * used.size());
  ASSERT_EQ(builder->blocks.size(), 13u);
  // Shard ids are dense over the used values, so a skipped value must not advance the counter:
  // values 0 to 5 take ids 0 to 11 and value 7 follows with 12 and 13.
  std::uint32_t next = 0;
  for (std::uint32_t v = 0; v < 13; ++v) {
    if (v == 6 || v == 12) {
      EXPECT_THAT(builder->blocks[v], IsEmpty()) << v;
      continue;
    }
    EXPECT_THAT(builder->blocks[v], ElementsAre(id(next), id(next + 1))) << v;
    for (std::uint16_t t = 0; t < 2; ++t) {
      const lg::BlockValue& shard = builder->values[next + t];
      EXPECT_EQ(shard.id, id(next + t));
      EXPECT_EQ(shard.tile, t);
      EXPECT_EQ(shard.definition, (lg::ShardDefinition{lg::ShardDefinition::Value{MidValueId{v}}}));
      EXPECT_EQ(shard.tensor_type, program.values[v].tensor_type);
      // Extents read axis, start, logical end, physical end. On tile 1 that is row 1 to 2 and all
      // 16 columns, with both ends equal because nothing is padded.
      EXPECT_EQ(shard.extents, (std::vector<layout::ShardExtent>{{0, t, t + 1u, t + 1u}, {1, 0, 16, 16}}));
    }
    next += 2;
  }
  EXPECT_EQ(builder->tile_count, 2);
  EXPECT_EQ(builder->storage_groups.size(), 13u);
  // storage_groups covers unused values too, and value 7 still has the group numbered after
  // itself, even though the repeat iterates over it.
  EXPECT_EQ(builder->storage_groups[7], 7u);
  EXPECT_THAT(builder->exchange_phases, IsEmpty());
  EXPECT_THAT(builder->kernel_runs, IsEmpty());
  EXPECT_THAT(builder->copies, IsEmpty());
  EXPECT_THAT(builder->metadata, IsEmpty());
  EXPECT_THAT(builder->view_aliases, IsEmpty());
}

// The resolved tile and the value's offset are added and reduced by the program's tile count, not
// by the number of tiles the value is spread over. Value 1 has four shards and offset 7 among 8
// tiles, so they land on 7, 0, 1 and 2.
TEST(TileGraphBuilder, RotatesShardsByTheValuesTileOffset) {
  const auto program = program_of(8, {rows_on_tiles(8, 8), rows_on_tiles(4, 4)}, {5, 7});
  mid::MidProgram used = program;
  used.outputs = {MidValueId{0}, MidValueId{1}};
  auto builder = TileGraphBuilder::create(used);
  ASSERT_TRUE(builder) << builder.error().message();
  ASSERT_EQ(builder->blocks[0].size(), 8u);
  // The shard resolved for tile 6 (row 6) lands on tile 3.
  const lg::BlockValue& sixth = builder->values[builder->blocks[0][6].index];
  EXPECT_EQ(sixth.extents[0].start, 6u);
  EXPECT_EQ(sixth.tile, 3);
  std::vector<std::uint16_t> tiles;
  for (const auto block : builder->blocks[1]) tiles.push_back(builder->values[block.index].tile);
  EXPECT_EQ(tiles, (std::vector<std::uint16_t>{7, 0, 1, 2}));
}

TEST(TileGraphBuilder, AddsTileAndOffsetWithoutWrappingAt16Bits) {
  // The sum is 67006, which needs more than 16 bits. Cut to 16 bits it would be 1470 and would
  // still name an existing tile, so only the exact tile number exposes a wrap.
  mid::MidProgram program = program_of(1472, {rows_on_tiles(1472, 1472)}, {65535});
  program.inputs = {input("x", 0)};
  auto builder = TileGraphBuilder::create(program);
  ASSERT_TRUE(builder) << builder.error().message();
  const lg::BlockValue& last = builder->values[builder->blocks[0][1471].index];
  EXPECT_EQ(last.extents[0].start, 1471u);
  EXPECT_EQ(last.tile, 766);  // (1471 + 65535) mod 1472, not 1470
}

// In the first two cases both values are faulty and only their order differs, which shows that the
// lower value id decides the error and not the kind of fault.
TEST(TileGraphBuilder, ReturnsTheFirstLayoutErrorInValueOrder) {
  layout::TensorType empty_group = rows_on_tiles(4, 4);
  empty_group.format.layout.tiling.tile_count = 0;
  const layout::TensorType eight_tiles = rows_on_tiles(8, 8);
  // Tiled along an axis the shape does not have.
  layout::TensorType bad_axis = rows_on_tiles(4, 4);
  bad_axis.format.layout.tiling.axes[0].axis = layout_fixtures::from_start(5);
  struct Case {
    const char* name;
    std::vector<layout::TensorType> types;
    std::string text;
  };
  const Case cases[] = {
      {"empty tile group first", {empty_group, eight_tiles}, "invalid tensor layout: layout has an empty tile group"},
      {"too many tiles first", {eight_tiles, empty_group},
       "invalid tensor layout: layout requires 8 tiles but the graph has 4"},
      {"resolution error", {rows_on_tiles(4, 4), bad_axis}, ""},
  };
  for (const Case& c : cases) {
    mid::MidProgram program = program_of(4, c.types);
    program.outputs = {MidValueId{0}, MidValueId{1}};
    const auto builder = TileGraphBuilder::create(program);
    ASSERT_FALSE(builder) << c.name;
    ASSERT_TRUE(std::holds_alternative<ExpansionError::Layout>(builder.error().value)) << c.name;
    if (!c.text.empty()) {
      EXPECT_EQ(builder.error().message(), c.text) << c.name;
    } else {
      // An empty text means the expected error is whatever shard_extents reports for the same
      // shape, so the wording of that layout error is not repeated here.
      const auto direct = bad_axis.format.layout.shard_extents(bad_axis.shape);
      ASSERT_FALSE(direct);
      EXPECT_EQ(builder.error(), (ExpansionError{ExpansionError::Layout{direct.error()}})) << c.name;
    }
  }
  // An unused value's layout is never looked at.
  mid::MidProgram unused = program_of(4, {empty_group, rows_on_tiles(4, 4)});
  unused.outputs = {MidValueId{1}};
  EXPECT_TRUE(TileGraphBuilder::create(unused));
}

// Values are cut side by side on the pool: shard ids, tiles and extents are
// those of a single thread, and of two failing values the lower one reports.
TEST(TileGraphBuilder, CutsValuesOnThePoolAsOneThreadDoes) {
  std::vector<layout::TensorType> types;
  // Tile counts cycle through 1 to 8 and rows per tile through 1 to 3, so neighbouring values
  // yield different numbers of shards and a wrong running id shows up. Value 10 has 3 tiles and 6
  // rows.
  for (std::uint32_t v = 0; v < 200; ++v) {
    const auto tiles = static_cast<std::uint16_t>(1 + v % 8);
    types.push_back(rows_on_tiles(tiles, tiles * (1 + v % 3)));
  }
  mid::MidProgram program = program_of(8, types, std::vector<std::uint16_t>(200, 3));
  for (std::uint32_t v = 0; v < 200; v += 3) program.outputs.push_back(MidValueId{v});
  // The arena caps how many threads can join the parallel work started inside execute, so one
  // thread gives the reference for the run with eight.
  const auto create_on = [](int threads, const mid::MidProgram& p) {
    return tbb::task_arena(threads).execute([&] { return TileGraphBuilder::create(p); });
  };
  const auto one = create_on(1, program);
  const auto eight = create_on(8, program);
  ASSERT_TRUE(one && eight);
  EXPECT_EQ(one->values, eight->values);
  EXPECT_EQ(one->blocks, eight->blocks);

  layout::TensorType empty_group = rows_on_tiles(4, 4);
  empty_group.format.layout.tiling.tile_count = 0;
  mid::MidProgram failing = program;
  // 39 and 171 are both multiples of 3 and therefore used as outputs, so neither layout can be
  // skipped. Value 39 must report even if another thread meets the fault in 171 first.
  failing.values[39].tensor_type = rows_on_tiles(16, 16);
  failing.values[171].tensor_type = empty_group;
  const auto failed = create_on(8, failing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "invalid tensor layout: layout requires 16 tiles but the graph has 8");
}

TEST(TileGraphBuilder, RefusesProgramsWithoutTilesOrWithUnknownValues) {
  const auto no_tiles = TileGraphBuilder::create(program_of(0, {}));
  ASSERT_FALSE(no_tiles);
  EXPECT_EQ(no_tiles.error(), ExpansionError{ExpansionError::EmptyTileGroup{}});

  mid::MidProgram program = program_of(2, {rows_on_tiles(2, 2)});
  // Id 20 lies past the end of a one-value table, so create has to return an error instead of
  // indexing with it.
  program.operations = {operation(copy_kind(), {0}, {20})};
  const auto unknown = TileGraphBuilder::create(program);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "value MidValueId(20) does not exist");
}

// Neither program marks a value as used, so no shards exist yet and the first pushed shard gets id
// 0. The index 99 in the pushed value is overwritten with its position in the table, while its
// tile is kept.
TEST(TileGraphBuilder, PushShardNumbersShardsAndStartsWithAFreshCache) {
  auto a = TileGraphBuilder::create(program_of(2, {rows_on_tiles(2, 2)}));
  auto b = TileGraphBuilder::create(program_of(2, {rows_on_tiles(2, 2)}));
  ASSERT_TRUE(a && b);
  ASSERT_NE(a->cache, nullptr);
  EXPECT_TRUE(a->cache->enabled());
  EXPECT_NE(a->cache, b->cache);

  lg::BlockValue staging = shard(99, 1, {lg::ShardDefinition::Staging{}});
  const auto first = a->push_shard(staging);
  const auto second = a->push_shard(staging);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, id(0));
  EXPECT_EQ(*second, id(1));
  EXPECT_EQ(a->values[1].id, id(1));
  EXPECT_EQ(a->values[1].tile, 1);
}

TEST(OperationProvenance, NamesTheReasonByKind) {
  const auto convert = [](layout::Precision from, layout::Precision to, bool relayout) {
    op::ConversionPlan plan;
    plan.input.format = f16_row_major({1}).format;
    plan.input.format.precision = from;
    plan.output.format = plan.input.format;
    plan.output.format.precision = to;
    if (relayout) plan.output.format.layout.order = layout::ElementOrder{layout::ElementOrder::Amp{layout::AmpOrder::Left}};
    return mid::MidOperationKind{plan};
  };
  const layout::Precision f16{layout::Precision::F16{}};
  const layout::Precision f32{layout::Precision::F32{}};
  // Same FP8 format with different scales: the scale is part of the precision, so going from -2 to
  // 1 counts as a cast.
  const layout::Precision f8a{layout::Precision::F8F143{-2}};
  const layout::Precision f8b{layout::Precision::F8F143{1}};
  struct Case {
    const char* name;
    mid::MidOperationKind kind;
    lg::WorkReason reason;
  };
  const Case cases[] = {
      {"operator", {mid::OperatorOperation{}}, lg::WorkReason::OperatorKernel},
      {"precision cast", convert(f16, f32, false), lg::WorkReason::PrecisionCast},
      {"FP8 scale change", convert(f8a, f8b, false), lg::WorkReason::PrecisionCast},
      {"layout change", convert(f16, f16, true), lg::WorkReason::LayoutRearrangement},
      {"FP8 layout change", convert(f8a, f8a, true), lg::WorkReason::LayoutRearrangement},
      {"repeat", {mid::MidRepeat{}}, lg::WorkReason::Repeat},
      {"copy primitive", copy_kind(), lg::WorkReason::OperatorInputs},
      {"compute primitive", {primitive::Primitive{primitive::Primitive::Compute{}}}, lg::WorkReason::OperatorKernel},
      {"sum primitive", {primitive::Primitive{primitive::Primitive::Sum{}}}, lg::WorkReason::OperatorKernel},
  };
  for (const Case& c : cases) {
    // With results 3 and 4 the provenance names the first.
    EXPECT_EQ(expand::operation_provenance(operation(c.kind, {0}, {3, 4}, 2)),
              (lg::WorkProvenance{OperationId{2}, MidValueId{3}, c.reason}))
        << c.name;
  }
  EXPECT_EQ(expand::operation_provenance(operation(copy_kind(), {0}, {})),
            (lg::WorkProvenance{std::nullopt, std::nullopt, lg::WorkReason::OperatorInputs}));
}

TEST(ExpansionError, TextsDebugFormsAndSources) {
  using zur_codegen::storage::StorageError;
  struct Case {
    ExpansionError error;
    const char* text;
    const char* debug;
    std::optional<std::string> source;
  };
  // InvalidOperatorPlan has two text forms. With no operation, value or tile it prints the bare
  // sentence; as soon as one of them is set, all three are listed and the absent ones appear as
  // None.
  const Case cases[] = {
      {{ExpansionError::EmptyTileGroup{}}, "tile expansion requires a nonzero tile count", "EmptyTileGroup", {}},
      {{ExpansionError::UnknownValue{MidValueId{3}}}, "value MidValueId(3) does not exist",
       "UnknownValue(MidValueId(3))", {}},
      {{ExpansionError::ResultArity{}}, "operation must have exactly one result", "ResultArity", {}},
      {{ExpansionError::InvalidOperatorPlan{}}, "operator plan is incompatible with its values or block dimensions",
       "InvalidOperatorPlan", {}},
      {{ExpansionError::InvalidOperatorPlan{zur_codegen::graph::OperationId{2}, MidValueId{17}, std::nullopt}},
       "operator plan is incompatible with its values or block dimensions (operation Some(OperationId(2)), value "
       "Some(MidValueId(17)), tile None)",
       "InvalidOperatorPlan { operation: Some(OperationId(2)), value: Some(MidValueId(17)), tile: None }",
       {}},
      {{ExpansionError::InvalidOperatorPlan{std::nullopt, MidValueId{5}, std::uint16_t{3}}},
       "operator plan is incompatible with its values or block dimensions (operation None, value "
       "Some(MidValueId(5)), tile Some(3))",
       "InvalidOperatorPlan { operation: None, value: Some(MidValueId(5)), tile: Some(3) }", {}},
      {{ExpansionError::InvalidConversionPlan{}}, "conversion plan is incompatible with its input or output",
       "InvalidConversionPlan", {}},
      {{ExpansionError::InvalidRepeat{}},
       "repeat structure is inconsistent with its inputs, arguments, yields, or results", "InvalidRepeat", {}},
      {{ExpansionError::RepeatRequiresInPlace{1}}, "repeat carried value 1 cannot alias its body argument",
       "RepeatRequiresInPlace(1)", {}},
      {{ExpansionError::InvalidIteratedBlocks{2}},
       "repeat iterated input 2 cannot be represented as equal contiguous blocks", "InvalidIteratedBlocks(2)", {}},
      {{ExpansionError::IdOverflow{}}, "too many logical shards or exchange phases", "IdOverflow", {}},
      {{ExpansionError::Layout{{layout::LayoutError::TileCapacity{8, 4}}}},
       "invalid tensor layout: layout requires 8 tiles but the graph has 4",
       "Layout(TileCapacity { declared: 8, available: 4 })", "layout requires 8 tiles but the graph has 4"},
      {{ExpansionError::Storage{StorageError::invalid_view()}},
       "invalid tensor storage view: view extents are not a valid subset of the shard", "Storage(InvalidView)",
       "view extents are not a valid subset of the shard"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.message(), c.text);
    EXPECT_EQ(debug_string(c.error), c.debug);
    // Only the errors that wrap another one, Layout and Storage, have a source. That source ends
    // the chain, and chain_of starts with the expansion error itself, so its next link must carry
    // the same message.
    const auto source = c.error.source();
    ASSERT_EQ(source.has_value(), c.source.has_value()) << c.text;
    if (source) {
      EXPECT_EQ(source->message, *c.source);
      EXPECT_EQ(source->source, nullptr);
      EXPECT_EQ(zur_common::chain_of(c.error).source->message, *c.source);
    }
  }
}

}  // namespace

namespace {

TEST(ExpansionCache, StartsEnabledOrDisabled) {
  using zur_codegen::low::expand::cache::ExpansionCache;
  EXPECT_TRUE(ExpansionCache().enabled());
  EXPECT_FALSE(ExpansionCache::disabled().enabled());
  const auto shared = std::make_shared<ExpansionCache>(ExpansionCache::disabled());
  EXPECT_FALSE(shared->enabled());
}

}  // namespace

}  // namespace low_expansion_builder_test
