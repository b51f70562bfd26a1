/*
 * Runs random copy primitives from planning to execution and compares the resulting bytes with an
 * independent formula for where each element comes from. CopyRounds draws the layouts and shard
 * partitions; prepare_copy_tensor plans into a batch, append_materialization turns that batch into
 * operations, and RegionInterpreter executes the checked graph. Source shards are filled with a
 * pattern derived from their coordinates, so a misplaced element shows up in the destination. A
 * tally of the paths taken makes the test fail if the random rounds stop reaching one of them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "low_builder_test_support.hpp"
#include "low_region_interpreter.hpp"
#include "zur-codegen/low/expand/conversion/append_materialization.hpp"
#include "zur-codegen/low/expand/materialize/prepare_copy_tensor.hpp"
#include "zur-codegen/low/graph/check_tile_graph.hpp"

namespace low_copy_primitives_interpreter_test {

namespace {

using namespace builder_test;
namespace mid = zur_codegen::mid;
namespace conversion = zur_codegen::low::expand::conversion;
using region_interpreter::Coordinates;
using region_interpreter::RegionInterpreter;
using zur_codegen::graph::view::AxisFactorView;

// These ids also index builder.blocks, where the test finds the shards of each value.
constexpr std::uint32_t kSource = 0;
constexpr std::uint32_t kDestination = 1;

// A format and the units its shards' physical lengths must be multiples of.
struct Form {
  layout::TensorFormat format;
  std::uint32_t row_unit = 16;
  std::uint32_t column_unit = 16;
};

// Draws everything from one generator, so a seed fixes the whole series of rounds, and an extra or
// moved pick call changes all that follow.
class CopyRounds {
 public:
  explicit CopyRounds(std::uint32_t seed) : rng_(seed) {}

  // Returns 0 to n - 1; n must not be 0.
  std::uint32_t pick(std::uint32_t n) { return static_cast<std::uint32_t>(rng_() % n); }

  // An F16 value in row-major, block-major or matrix-unit order.
  Form f16_form() {
    const auto f16 = [](layout::ElementOrder order) { return storage_test::format(storage_test::f16(), order); };
    switch (pick(5)) {
      // Row-major has no blocks to respect, so its units vary freely, and a unit of 1 allows cuts
      // at any position without padding.
      case 0: return {f16(storage_test::row_major()), pick(2) == 0 ? 1u : 8u, pick(2) == 0 ? 1u : 16u};
      case 1: return {f16(storage_test::block_major(16, 16)), 16, 16};
      // The units are given as rows then columns, so the transposed order's 32 lands on the
      // columns here.
      case 2: return {f16(storage_test::transposed_block_major(32, 16)), 16, 32};
      case 3: return {f16(storage_test::amp(layout::AmpOrder::Left)), 16, 16};
      default: return {f16(storage_test::amp(layout::AmpOrder::Output)), 1, 16};
    }
  }

  // Cut points of one axis at multiples of `unit`, the last part padded up to a whole unit.
  std::vector<std::array<std::uint32_t, 3>> parts(std::uint32_t length, std::uint32_t unit) {
    std::vector<std::array<std::uint32_t, 3>> out;
    std::uint32_t start = 0;
    // Each inner multiple of the unit becomes a cut with a chance of one in three. Length 20 with
    // unit 16 gives either {0, 20, 32} or {0, 16, 16} and {16, 20, 32}, each triple being start,
    // logical end and physical end.
    for (std::uint32_t cut = unit; cut < length; cut += unit) {
      if (pick(3) != 0) continue;
      out.push_back({start, cut, cut});
      start = cut;
    }
    out.push_back({start, length, (length + unit - 1) / unit * unit});
    return out;
  }

  // The value's partitions of a rank-2 shape, each held by one or two shards on distinct tiles.
  void add_value(TileGraphBuilder& builder, std::uint32_t value, const Form& form, const Coordinates& shape) {
    const layout::TensorType type{zur_codegen::graph::TensorShape(shape), form.format};
    for (const auto& row : parts(shape[0], form.row_unit)) {
      // The columns are cut anew for each row part, so the shards tile the value without having to
      // form a regular grid.
      for (const auto& column : parts(shape[1], form.column_unit)) {
        const Extents box = extents({row, column});
        const std::uint16_t first = static_cast<std::uint16_t>(pick(builder.tile_count));
        add_value_shard(builder, value, type, box, first);
        if (builder.tile_count > 1 && pick(3) == 0) {
          // The next tile, wrapping round, differs from the first as soon as there are two tiles,
          // which the condition above ensures.
          add_value_shard(builder, value, type, box, static_cast<std::uint16_t>((first + 1) % builder.tile_count));
        }
      }
    }
  }

 private:
  std::mt19937 rng_;
};

// The bytes of the source element at `x`.
std::vector<std::uint8_t> pattern(const Coordinates& x) {
  // Mixes the coordinates in order, so swapped coordinates normally give different bytes. Only 16
  // bits are kept, the size of an F16 element, so two elements can still share a pattern by
  // chance.
  std::uint64_t h = 0x9E3779B97F4A7C15ull;
  for (const std::uint32_t c : x) h = (h ^ c) * 0x100000001B3ull + (h >> 29);
  return {static_cast<std::uint8_t>(h), static_cast<std::uint8_t>(h >> 8)};
}

// The source coordinates of destination element x, as the mid-level copy
// defines them; none outside the source (or its view).
std::optional<Coordinates> source_of(Coordinates x, const std::vector<std::uint32_t>& offsets,
                                     const std::optional<AxisFactorView>& view, const Coordinates& source_shape) {
  // Offsets apply before the view, in the viewed shape's coordinates. The list may be empty, which
  // leaves x as it is.
  for (std::size_t a = 0; a < x.size() && a < offsets.size(); ++a) x[a] += offsets[a];
  if (view) {
    const std::size_t s = view->split_axis;
    const std::size_t m = view->merge_axis;
    const std::uint32_t f = view->factor;
    const auto viewed = view->output_shape(zur_codegen::graph::TensorShape(source_shape));
    for (std::size_t a = 0; a < x.size(); ++a) {
      if (x[a] >= viewed->dims[a]) return std::nullopt;
    }
    if (!view->reversed) {
      const std::uint32_t w = viewed->dims[s];
      // Must run before x[m] is divided, as it needs the remainder. With f = 2 and w = 4, position
      // 1 on the split axis and 5 on the merge axis become 1 + 1 * 4 = 5 and 5 / 2 = 2.
      x[s] += x[m] % f * w;
      x[m] /= f;
    } else {
      const std::uint32_t n = source_shape[s];
      // The inverse mapping; here x[s] is still needed whole. With f = 2 and n = 3, position 5 on
      // the split axis and 1 on the merge axis become 5 % 3 = 2 and 1 * 2 + 5 / 3 = 3.
      x[m] = x[m] * f + x[s] / n;
      x[s] %= n;
    }
  }
  for (std::size_t a = 0; a < x.size(); ++a) {
    if (x[a] >= source_shape[a]) return std::nullopt;
  }
  return x;
}

lg::TileGraph graph_of(const TileGraphBuilder& builder, std::vector<lg::BlockOperation> operations) {
  return graph_with_mid_values(builder, std::move(operations), {kSource, kDestination});
}

// Random copy primitives between two F16 values on 1 to 6 tiles: offsets
// that leave parts of the destination outside the source, factor views
// (reversed or not) with and without offsets, local reuse on and off, over
// every F16 element order. The planned batch is emitted and run on byte
// buffers; every destination element must hold its source element, or zero
// where an offset copy reads past the source. A shard turned into an alias
// is read through its alias view.
TEST(CopyPrimitiveInterpreter, EveryDestinationElementHoldsItsSourceElement) {
  CopyRounds r(41);
  // Counts how often each path was taken, for the coverage check at the end.
  std::map<std::string, int> seen;
  for (int round = 0; round < 400; ++round) {
    TileGraphBuilder builder = empty_builder(static_cast<std::uint16_t>(1 + r.pick(6)), 2);
    const Form from = r.f16_form();
    const Form to = r.pick(3) == 0 ? from : r.f16_form();
    const bool with_view = r.pick(2) == 0;
    std::optional<AxisFactorView> view;
    std::vector<std::uint32_t> offsets;
    Coordinates source_shape;
    Coordinates destination_shape;
    if (with_view) {
      const std::uint32_t f = 1 + r.pick(4);
      const bool reversed = r.pick(2) == 0;
      const std::size_t split = r.pick(2);
      view = AxisFactorView{split, 1 - split, f, reversed};
      source_shape = {1 + r.pick(40), 1 + r.pick(40)};
      // The divided axis must be a multiple of the factor.
      std::uint32_t& divided = reversed ? source_shape[1 - split] : source_shape[split];
      // Multiplying the drawn size makes it divisible by construction, and up to 160 long.
      divided = divided * f;
      destination_shape = view->output_shape(zur_codegen::graph::TensorShape(source_shape))->dims;
      // Offsets push some destination elements beyond the viewed shape; source_of reports those as
      // having no source.
      if (r.pick(3) == 0) offsets = {r.pick(4), r.pick(4)};
    } else {
      source_shape = {1 + r.pick(60), 1 + r.pick(60)};
      destination_shape = source_shape;
      if (r.pick(2) == 0) offsets = {r.pick(24), r.pick(3) == 0 ? r.pick(24) : 0};
      // A destination shape drawn on its own can be larger than the source, which leaves elements
      // to be zeroed even without offsets.
      if (r.pick(3) == 0) destination_shape = {1 + r.pick(60), 1 + r.pick(60)};
    }
    const bool reuse_local = r.pick(2) == 0;
    r.add_value(builder, kSource, from, source_shape);
    r.add_value(builder, kDestination, to, destination_shape);
    // Both shard lists are copied before planning, which gets the builder to modify, so filling
    // and checking stay with the shards created above.
    const std::vector<lg::BlockValueId> sources = builder.blocks[kSource];
    const std::vector<lg::BlockValueId> destinations = builder.blocks[kDestination];
    const std::string context = "round " + std::to_string(round) + " offsets " + zur_common::debug_string(offsets) +
                                (view ? " view " + zur_common::debug_string(*view) : std::string()) + " reuse " +
                                std::to_string(reuse_local) + " shards " + zur_common::debug_string(builder.values);

    const mid::MidOperation operation{
        .source = zur_codegen::graph::OperationId{3},
        .inputs = {MidValueId{kSource}},
        .results = {MidValueId{kDestination}},
        .kind = {mid::primitive::Primitive{mid::primitive::Primitive::Copy{{offsets, view}, reuse_local}}}};
    // Taken from the operation itself, so the mapping and reuse flag passed to the planner cannot
    // disagree with the operation passed beside them.
    const auto& copy = std::get<mid::primitive::Primitive::Copy>(
        std::get<mid::primitive::Primitive>(operation.kind.value).value);
    std::vector<lg::BlockOperation> operations;
    conversion::MaterializationBatch batch;
    // Planning fills the batch and may also write to operations; append_materialization then
    // consumes the batch and adds to the same list, so the two calls have to stay in this order.
    const auto prepared = zur_codegen::low::expand::materialize::prepare_copy_tensor(
        builder, operation, copy.mapping, copy.reuse_local, batch, operations);
    ASSERT_TRUE(prepared.has_value()) << zur_common::debug_string(prepared.error()) << " " << context;
    const auto appended =
        conversion::append_materialization(builder, std::move(batch), provenance(3, lg::WorkReason::OperatorInputs),
                                           operations);
    ASSERT_TRUE(appended.has_value()) << zur_common::debug_string(appended.error()) << " " << context;

    const lg::TileGraph graph = graph_of(builder, std::move(operations));
    ASSERT_EQ(zur_codegen::low::graph::check_tile_graph(graph), std::vector<std::string>{}) << context;
    RegionInterpreter machine(graph);
    // Every shard of the source is filled, including duplicates on a second tile, because the
    // planner may read from either.
    for (const lg::BlockValueId s : sources) {
      RegionInterpreter::for_each_logical(graph.values[s.index].extents, [&](const Coordinates& x) {
        std::ranges::copy(pattern(x), machine.element(s, x).begin());
      });
    }
    const auto ran = machine.run(graph.body.operations);
    ASSERT_TRUE(ran.has_value()) << ran.error() << " " << context;
    for (const lg::BlockValueId d : destinations) {
      const auto alias = builder.view_aliases.find(d);
      if (alias != builder.view_aliases.end()) ++seen["alias"];
      // Coordinates belong to the value, not the shard, so the same x is valid when the bytes are
      // read through the alias's shard.
      const lg::BlockValueId holder = alias != builder.view_aliases.end() ? alias->second.shard : d;
      int wrong = 0;
      RegionInterpreter::for_each_logical(graph.values[d.index].extents, [&](const Coordinates& x) {
        const auto origin = source_of(x, offsets, view, source_shape);
        // A view copy leaves what lies outside the viewed source alone.
        if (!origin && view) return;
        const std::vector<std::uint8_t> expected = origin ? pattern(*origin) : std::vector<std::uint8_t>{0, 0};
        ++seen[origin ? "copied" : "zeroed"];
        const auto held = machine.element(holder, x);
        // The counter is only touched on a mismatch, and only the first one per destination shard
        // is reported, which keeps a broken round readable.
        if (std::vector<std::uint8_t>(held.begin(), held.end()) != expected && wrong++ == 0) {
          ADD_FAILURE() << "element " << zur_common::debug_string(x) << " of " << zur_common::debug_string(d)
                        << " differs; " << context << " body " << zur_common::debug_string(graph.body.operations);
        }
      });
      // Ends the whole test after the first bad shard; the coverage check below is then not
      // reached.
      if (wrong > 0) return;
    }
    for (const auto& run : graph.kernel_runs) {
      if (std::holds_alternative<mid::op::TileKernelSpec::Rearrange>(run.metadata->kernel.value)) ++seen["unpacked"];
    }
    if (!graph.exchange_phases.empty()) ++seen["exchange"];
    ++seen[with_view ? (view->reversed ? "reversed view" : "view") : "offset"];
  }
  for (const char* path : {"alias", "copied", "zeroed", "unpacked", "exchange", "reversed view", "view", "offset"}) {
    // Looking up a path that was never taken inserts a 0, so it fails here with the full tally
    // printed.
    EXPECT_GT(seen[path], 0) << path << " " << zur_common::debug_string(seen);
  }
}

}  // namespace

}  // namespace low_copy_primitives_interpreter_test
