/*
 * Builds small mid programs by hand, without a planner, and checks how their operations are sorted
 * into categories and how many distinct signatures each category holds. SelectionProgram supplies
 * the values and the helper functions the operations, which refer to values by index. The walk
 * collects the signatures, and a second step reduces them to occurrence and distinct counts.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "baseline_smoke_graphs.hpp"
#include "zur-codegen/mid/layout/layout.hpp"
#include "zur-codegen/mid/operator/conversion_plan.hpp"
#include "zur-codegen/mid/primitive.hpp"
#include "zur-codegen/package/benchmark/selections_in.hpp"
#include "zur-common/debug.hpp"

namespace {

namespace bench = zur_codegen::package::benchmark;
namespace mid = zur_codegen::mid;
namespace prim = zur_codegen::mid::primitive;

using SelectionReuseMap = std::map<std::string, bench::SelectionReuse>;

// A 4-tile program whose values are given as (shape rows, tile offset, storage group).
struct SelectionProgram {
  mid::MidProgram program;

  explicit SelectionProgram(const std::vector<std::tuple<std::uint32_t, std::uint16_t, std::uint32_t>>& values) {
    program.tile_count = 4;
    for (const auto& [rows, offset, group] : values) {
      // The id is the size before the push, so it equals the position in the list. The operations
      // below rely on that when they name values by index.
      const auto id = mid::MidValueId{static_cast<std::uint32_t>(program.values.size())};
      program.values.push_back(
          mid::MidValue{.id = id,
                        .tile_offset = offset,
                        .tensor_type = {zur_codegen::graph::TensorShape{rows, 64},
                                        baseline_smoke::f16_format(mid::layout::Layout::block_major_matrix(64, 4))},
                        .origin = {},
                        .storage_group = mid::MidValueId{group}});
    }
  }

  // Starts from empty categories on each call, because the walk adds to what it is given.
  SelectionReuseMap reuse() const {
    bench::SelectionCategories categories;
    bench::selections_in(program, program.operations, categories);
    return bench::selection_reuse(categories);
  }
};

// Indices become value ids unchecked, so a test has to stay within the values of its program. The
// cycle estimates stay at zero.
mid::MidOperation selection_op(mid::MidOperationKind kind, std::vector<std::uint32_t> inputs,
                               std::vector<std::uint32_t> results) {
  const auto ids = [](const std::vector<std::uint32_t>& indices) {
    std::vector<mid::MidValueId> out;
    for (const std::uint32_t i : indices) out.push_back(mid::MidValueId{i});
    return out;
  };
  return mid::MidOperation{.source = std::nullopt,
                           .inputs = ids(inputs),
                           .results = ids(results),
                           .kind = std::move(kind),
                           .estimated_cycles = 0,
                           .estimated_exchange_cycles = 0};
}

mid::MidOperationKind selection_conversion() {
  const auto format = baseline_smoke::f16_format(mid::layout::Layout::block_major_matrix(64, 4));
  return {mid::op::ConversionPlan{.input = {.format = format}, .output = {.format = format}}};
}
mid::MidOperationKind selection_copy() { return {prim::Primitive{prim::Primitive::Copy{}}}; }
mid::MidOperationKind selection_gelu() {
  return {prim::Primitive{prim::Primitive::Compute{
      .kernel = {mid::op::TileKernelSpec::Gelu{}}, .operands = {}, .product = std::nullopt, .output_aliases = {}}}};
}
mid::MidOperationKind selection_sum(std::uint16_t axis) {
  return {prim::Primitive{prim::Primitive::Sum{.axis = axis, .staging = {}}}};
}

// The body is moved in and may itself hold repeats, which is how the nested case below is built.
mid::MidOperationKind selection_repeat(std::uint32_t count, std::vector<mid::MidOperation> body) {
  mid::MidRepeat r;
  r.count = count;
  r.body.operations = std::move(body);
  return {std::move(r)};
}

TEST(BenchmarkSelections, CategoriesAndRepeatBodiesWalkedOnce) {
  // Values 0..3 each in a group of their own.
  SelectionProgram only_other({{64, 0, 0}, {64, 0, 1}, {128, 0, 2}, {64, 0, 3}});
  // The first two differ because value 2 has 128 rows. The third reads value 0 and writes value 3,
  // which matches value 1 in type, offset and having its own group, so it repeats the first
  // signature: 3 occurrences, 2 distinct.
  only_other.program.operations = {selection_op(selection_conversion(), {0}, {1}),
                                   selection_op(selection_conversion(), {2}, {3}),
                                   selection_op(selection_conversion(), {0}, {3})};
  EXPECT_EQ(only_other.reuse(), (SelectionReuseMap{{"other", {3, 2}}}));

  SelectionProgram mixed({{64, 0, 0}, {64, 0, 1}, {64, 0, 2}, {64, 0, 3}});
  // The GELU outside and the one in the body use the same values: 2 occurrences, 1 distinct. The
  // two sums differ in axis, hence 2 and 2. The counts 5 and 3 multiply nothing, and the repeats
  // themselves show up in no category.
  mixed.program.operations = {
      selection_op(selection_copy(), {0}, {1}),
      selection_op(selection_gelu(), {1}, {2}),
      selection_op(selection_repeat(
                       5, {selection_op(selection_gelu(), {1}, {2}), selection_op(selection_sum(1), {2}, {3}),
                           selection_op(selection_repeat(3, {selection_op(selection_sum(0), {2}, {3})}), {2}, {3})}),
                   {1}, {3}),
      selection_op(selection_conversion(), {2}, {3}),
  };
  EXPECT_EQ(mixed.reuse(),
            (SelectionReuseMap{{"compute", {2, 1}}, {"copy", {1, 1}}, {"other", {1, 1}}, {"sum", {2, 2}}}));

  SelectionProgram nothing({});
  EXPECT_EQ(nothing.reuse(), SelectionReuseMap{});
}

TEST(BenchmarkSelections, SignatureSeesAliasingPatternNotGroupNumbers) {
  // (rows, tile offset, storage group) of values 0..9: 0..2 two aliased inputs and a result of its own; 3..5 the
  // same pattern under other groups; 6..8 the inputs no longer aliased; 9 another tile offset.
  SelectionProgram p({{64, 0, 5},
                      {64, 0, 5},
                      {64, 0, 7},
                      {64, 0, 2},
                      {64, 0, 2},
                      {64, 0, 9},
                      {64, 0, 2},
                      {64, 0, 3},
                      {64, 0, 9},
                      {64, 1, 9}});
  bench::SelectionCategories categories;
  // Clears the shared map, so each call sees its own operations only. The lambda returns a copy,
  // which is why an earlier result outlives the next call.
  const auto walk = [&](std::vector<mid::MidOperation> ops) {
    categories.clear();
    bench::selections_in(p.program, ops, categories);
    return categories.at("compute");
  };
  const auto same = walk({selection_op(selection_gelu(), {0, 1}, {2}), selection_op(selection_gelu(), {3, 4}, {5})});
  EXPECT_EQ(same.count, 2u);
  ASSERT_EQ(same.signatures.size(), 1u);
  // The groups are renumbered from 0 in order of first appearance.
  const std::string type = zur_common::debug_string(p.program.values[0].tensor_type);
  // The parts are the tile count, the operation kind and then inputs and results as type, offset
  // and group. Groups 5, 5, 7 and 2, 2, 9 both become 0, 0, 1, so the two operations share one
  // signature.
  EXPECT_EQ(*same.signatures.begin(), "4|" + zur_common::debug_string(selection_gelu()) + "|[(" + type + ", 0, 0), (" +
                                          type + ", 0, 0), (" + type + ", 0, 1)]");

  struct Pair {
    std::string name;
    std::vector<std::uint32_t> first_inputs, first_results, second_inputs, second_results;
    std::size_t distinct;
  };
  // Renumbering decides the cases: 2, 3, 9 becomes 0, 1, 2 and not 0, 0, 1, while an input sharing
  // the result's group gives 5, 7, 5 and so 0, 1, 0. Swapping values 0 and 1 changes nothing, as
  // they differ only in id and ids are not part of the signature.
  const std::vector<Pair> pairs = {
      {"inputs no longer aliased", {0, 1}, {2}, {6, 7}, {8}, 2},
      {"another tile offset", {3, 4}, {5}, {3, 4}, {9}, 2},
      {"aliased inputs swapped", {0, 1}, {2}, {1, 0}, {2}, 1},
      {"an input aliasing the result", {0, 2}, {1}, {0, 1}, {2}, 2},
  };
  for (const Pair& c : pairs) {
    const auto seen = walk({selection_op(selection_gelu(), c.first_inputs, c.first_results),
                            selection_op(selection_gelu(), c.second_inputs, c.second_results)});
    EXPECT_EQ(seen.signatures.size(), c.distinct) << c.name;
  }

  SelectionProgram more_tiles = p;
  more_tiles.program.tile_count = 8;
  // Both programs are walked into one map without clearing, so the counts add up: the same
  // operation on 4 and on 8 tiles is 2 occurrences with 2 signatures.
  bench::SelectionCategories both;
  const std::vector<mid::MidOperation> ops = {selection_op(selection_gelu(), {0, 1}, {2})};
  bench::selections_in(p.program, ops, both);
  bench::selections_in(more_tiles.program, ops, both);
  EXPECT_EQ(bench::selection_reuse(both), (SelectionReuseMap{{"compute", {2, 2}}}));
}

}  // namespace
