#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "layout_fixtures.hpp"
#include "low_graph_test_support.hpp"
#include "zur-codegen/low/expand/conversion/materialization_batch.hpp"
#include "zur-codegen/low/expand/materialize/prepare_copy_tensor.hpp"
#include "zur-codegen/low/expand/tile_graph_builder.hpp"

namespace low_copy_alias_storage_test {

namespace {

using namespace low_test;
namespace expand = zur_codegen::low::expand;
namespace primitive = zur_codegen::mid::primitive;
using mid::MidValueId;
using ::testing::ElementsAre;

// Rows of the first axis dealt out one per tile.
layout::TensorType rows_on_tiles(std::uint16_t tiles, std::uint32_t rows) {
  using namespace layout_fixtures;
  layout::TensorType type = f16_row_major({rows, 16});
  type.format.layout = layout_fixtures::row_major(tiles, 1, {cut(from_start(0), tiles, 1, Padding::Reject)});
  return type;
}

mid::MidOperation reused_copy(std::uint32_t from, std::uint32_t to) {
  return mid::MidOperation{.source = std::nullopt, .inputs = {MidValueId{from}},
                           .results = {MidValueId{to}},
                           .kind = {primitive::Primitive{primitive::Primitive::Copy{{}, true}}}};
}

// A copy with local reuse into an identical layout borrows its source's
// bytes, except for values whose own storage is read later: a program output
// (the host reads it) and every value a repeat binds, at any depth.
TEST(CopyAliasStorage, OutputsAndRepeatBoundValuesKeepTheirOwnStorage) {
  mid::MidProgram program;
  program.tile_count = 2;
  for (std::uint32_t i = 0; i < 9; ++i) {
    mid::MidValue value = mid_value(i);
    value.tensor_type = rows_on_tiles(2, 2);
    program.values.push_back(std::move(value));
  }
  program.outputs = {MidValueId{1}};
  // An inner repeat iterating over 7 with argument 8, inside an outer repeat
  // carrying 3 in argument 4 (yielded again) into result 5.
  mid::MidRepeat inner;
  inner.iterated_inputs = {{MidValueId{7}}};
  inner.body.arguments = {MidValueId{8}};
  mid::MidRepeat outer;
  outer.carried_inputs = 1;
  outer.body.arguments = {MidValueId{4}};
  outer.body.yields = {MidValueId{4}};
  outer.body.operations = {
      mid::MidOperation{.source = std::nullopt, .inputs = {}, .results = {}, .kind = {std::move(inner)}}};
  program.operations = {reused_copy(0, 1), reused_copy(0, 2), reused_copy(0, 3), reused_copy(0, 6),
                        mid::MidOperation{.source = std::nullopt,
                                          .inputs = {MidValueId{3}},
                                          .results = {MidValueId{5}},
                                          .kind = {std::move(outer)}}};

  auto builder = expand::TileGraphBuilder::create(program);
  ASSERT_TRUE(builder) << builder.error().message();
  EXPECT_THAT(builder->own_storage, ElementsAre(false, true, false, true, true, true, false, true, true));

  for (std::uint32_t target : {1u, 2u, 3u, 6u}) {
    SCOPED_TRACE(target);
    const mid::MidOperation& copy = program.operations[target == 6 ? 3 : target - 1];
    expand::conversion::MaterializationBatch batch;
    std::vector<lg::BlockOperation> operations;
    const auto prepared = expand::materialize::prepare_copy_tensor(*builder, copy, {}, true, batch, operations);
    ASSERT_TRUE(prepared.has_value()) << prepared.error().message();
    const bool aliased = target == 2 || target == 6;
    for (const lg::BlockValueId d : builder->blocks[target]) {
      EXPECT_EQ(builder->view_aliases.contains(d), aliased);
      EXPECT_EQ(std::holds_alternative<lg::ShardDefinition::Unmaterialized>(builder->values[d.index].definition.value),
                aliased);
    }
  }
}

}  // namespace

}  // namespace low_copy_alias_storage_test
