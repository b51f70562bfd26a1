#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "low_builder_test_support.hpp"
#include "low_region_interpreter.hpp"
#include "zur-codegen/low/expand/conversion/append_materialization.hpp"
#include "zur-codegen/low/expand/conversion/prepare_mapped_views.hpp"
#include "zur-codegen/low/expand/conversion/stage_amp_left_sources.hpp"
#include "zur-codegen/low/expand/conversion/unpack_amp_to_row_major.hpp"
#include "zur-codegen/low/expand/ownership/copy_regions.hpp"
#include "zur-codegen/low/graph/check_tile_graph.hpp"

namespace low_conversion_interpreter_test {

namespace {

using namespace builder_test;
namespace conversion = zur_codegen::low::expand::conversion;
using region_interpreter::Coordinates;
using region_interpreter::RegionInterpreter;
using zur_codegen::low::copy::CopyOrder;
using zur_codegen::low::expand::mapping::ViewPair;
using zur_codegen::low::expand::ownership::CopyRegions;

constexpr std::uint32_t kSource = 0;
constexpr std::uint32_t kDestination = 1;

// A format and the units its shards' physical lengths must be multiples of
// (rows, columns), so that every shard can hold its element order.
struct Form {
  layout::TensorFormat format;
  std::uint32_t row_unit = 16;
  std::uint32_t column_unit = 16;
};

class ConversionRounds {
 public:
  explicit ConversionRounds(std::uint32_t seed) : rng_(seed) {}

  std::uint32_t pick(std::uint32_t n) { return static_cast<std::uint32_t>(rng_() % n); }

  // An F16 value in row-major, block-major or matrix-unit left order.
  Form f16_form() {
    const auto f16 = [](layout::ElementOrder order) { return storage_test::format(storage_test::f16(), order); };
    switch (pick(4)) {
      case 0: return {f16(storage_test::row_major()), pick(2) == 0 ? 8u : 16u, 16};
      case 1: return {f16(storage_test::block_major(16, 16)), 16, 16};
      case 2: return {f16(storage_test::block_major(32, 16)), 32, 16};
      default: return {f16(storage_test::amp(layout::AmpOrder::Left)), 16, 16};
    }
  }

  // Two FP8 values of one scale whose panels run the same way.
  std::pair<Form, Form> f8_pair() {
    const layout::Precision precision = storage_test::f8(static_cast<std::int8_t>(pick(3)));
    const auto f8 = [&](layout::ElementOrder order) { return storage_test::format(precision, order); };
    const std::vector<Form> rows = {{f8(storage_test::block_major(32, 16)), 32, 16},
                                    {f8(storage_test::amp(layout::AmpOrder::TransposedLeft)), 32, 16}};
    const std::vector<Form> columns = {{f8(storage_test::transposed_block_major(32, 16)), 16, 32},
                                       {f8(storage_test::amp(layout::AmpOrder::Left)), 16, 32},
                                       {f8(storage_test::amp(layout::AmpOrder::TransposedRight)), 16, 32}};
    const auto& forms = pick(2) == 0 ? rows : columns;
    const auto size = static_cast<std::uint32_t>(forms.size());
    return {forms[pick(size)], forms[pick(size)]};
  }

  // Cut points of one axis at multiples of `unit`, the last part padded up
  // to a whole unit: (start, logical end, physical end) per part.
  std::vector<std::array<std::uint32_t, 3>> parts(std::uint32_t length, std::uint32_t unit) {
    std::vector<std::array<std::uint32_t, 3>> out;
    std::uint32_t start = 0;
    for (std::uint32_t cut = unit; cut < length; cut += unit) {
      if (pick(2) == 0) continue;
      out.push_back({start, cut, cut});
      start = cut;
    }
    out.push_back({start, length, (length + unit - 1) / unit * unit});
    return out;
  }

  // The value's partitions, each held by one to three shards on distinct tiles.
  void add_value(TileGraphBuilder& builder, std::uint32_t value, const Form& form, const Coordinates& shape,
                 layout::MemoryClass memory) {
    layout::TensorType type{zur_codegen::graph::TensorShape(shape), form.format};
    type.format.layout.memory_class = memory;
    const std::size_t n = shape.size();
    for (const auto& row : parts(shape[n - 2], form.row_unit)) {
      for (const auto& column : parts(shape[n - 1], form.column_unit)) {
        Extents box;
        if (n == 3) box.push_back({0, 0, 1, 1});
        box.push_back({static_cast<std::uint16_t>(n - 2), row[0], row[1], row[2]});
        box.push_back({static_cast<std::uint16_t>(n - 1), column[0], column[1], column[2]});
        const std::uint32_t replicas = std::min<std::uint32_t>(1 + pick(4) / 2 + pick(3) / 2, builder.tile_count);
        std::vector<std::uint16_t> tiles;
        while (tiles.size() < replicas) {
          const auto tile = static_cast<std::uint16_t>(pick(builder.tile_count));
          if (std::ranges::find(tiles, tile) == tiles.end()) tiles.push_back(tile);
        }
        for (const std::uint16_t tile : tiles) add_value_shard(builder, value, type, box, tile);
      }
    }
  }

 private:
  std::mt19937 rng_;
};

// The bytes every copy of the element at `x` must hold.
std::vector<std::uint8_t> pattern(const Coordinates& x, std::uint32_t size) {
  std::uint64_t h = 0x9E3779B97F4A7C15ull;
  for (const std::uint32_t c : x) h = (h ^ c) * 0x100000001B3ull + (h >> 29);
  std::vector<std::uint8_t> out;
  for (std::uint32_t k = 0; k < size; ++k) out.push_back(static_cast<std::uint8_t>(h >> (8 * k)));
  return out;
}

lg::TileGraph graph_of(const TileGraphBuilder& builder, std::vector<lg::BlockOperation> operations) {
  return graph_with_mid_values(builder, std::move(operations), {kSource, kDestination});
}

struct Coverage {
  std::map<std::string, int> seen;
  void note(const std::string& what) { ++seen[what]; }
};

void note_graph(const lg::TileGraph& graph, Coverage& coverage) {
  for (const auto& run : graph.kernel_runs) {
    if (std::holds_alternative<zur_codegen::mid::op::TileKernelSpec::Rearrange>(run.metadata->kernel.value)) {
      coverage.note("rearrange");
    }
  }
  for (const auto& phase : graph.exchange_phases) {
    for (const auto& exchange : phase.exchanges) {
      coverage.note("exchange " + zur_common::debug_string(exchange.order));
      if (exchange.destinations.size() >= 3) coverage.note("wide exchange");
    }
  }
  if (!graph.copies.empty()) coverage.note("on-tile copies");
}

// Random conversions between two values spread over 2 to 8 tiles, with
// padded last parts and replicas, planned from the ownership regions of the
// source as a conversion expansion does, then run on byte buffers: every
// logical element of every destination shard must equal its source element.
// Element-order requests go for any pair of formats; storage-order requests
// only between equal element orders, where storage order pairs equal
// elements.
TEST(ConversionInterpreter, EveryDestinationElementEqualsItsSourceElement) {
  ConversionRounds r(23);
  Coverage coverage;
  for (int round = 0; round < 500; ++round) {
    TileGraphBuilder builder = empty_builder(static_cast<std::uint16_t>(2 + r.pick(7)), 2);
    const bool fp8 = r.pick(4) == 0;
    auto [from, to] = fp8 ? r.f8_pair() : std::pair<Form, Form>{r.f16_form(), r.f16_form()};
    // Storage order needs equal element orders; make them equal now and then.
    if (from.format.layout.order != to.format.layout.order && r.pick(3) == 0) to = from;
    const bool retile = from.format.layout.order == to.format.layout.order && r.pick(2) == 0;
    const CopyOrder order = retile ? CopyOrder::Physical : CopyOrder::Semantic;
    Coordinates shape = {1 + r.pick(80), 1 + r.pick(80)};
    if (r.pick(4) == 0) shape.insert(shape.begin(), 1);
    const auto memory = r.pick(4) == 0 ? layout::MemoryClass::Zur21Interleaved : layout::MemoryClass::Zur21Standard;
    r.add_value(builder, kSource, from, shape, memory);
    r.add_value(builder, kDestination, to, shape, layout::MemoryClass::Zur21Standard);
    const std::vector<lg::BlockValueId> originals = builder.blocks[kSource];
    const std::vector<lg::BlockValueId> destinations = builder.blocks[kDestination];
    const std::string context = "round " + std::to_string(round) + " order " + zur_common::debug_string(order) +
                                " shards " + zur_common::debug_string(builder.values);

    const lg::WorkProvenance work = provenance(2, lg::WorkReason::LayoutRearrangement);
    std::vector<lg::BlockOperation> operations;
    // A staged conversion into row-major order reads unpacked sources where
    // the source's order has an unpack kernel.
    std::vector<lg::BlockValueId> sources = originals;
    if (order == CopyOrder::Semantic &&
        std::holds_alternative<layout::ElementOrder::RowMajor>(to.format.layout.order.value)) {
      auto unpacked = conversion::unpack_amp_to_row_major(builder, MidValueId{kSource}, work, operations);
      ASSERT_TRUE(unpacked.has_value()) << context;
      if (*unpacked) {
        sources = **unpacked;
        coverage.note("unpacked");
      }
    }
    std::vector<ViewPair> pairs;
    CopyRegions regions(builder.values, sources);
    for (const lg::BlockValueId d : destinations) {
      const lg::BlockValue& shard = builder.values[d.index];
      for (const auto& piece : regions.intersections(shard.extents, shard.tile)) {
        pairs.push_back(ViewPair{lg::ShardView{piece.shard, piece.extents}, lg::ShardView{d, piece.extents}});
      }
    }
    // ... and reads a row-major copy of every left-order source shard that
    // sends to another tile.
    if (order == CopyOrder::Semantic &&
        std::holds_alternative<layout::ElementOrder::RowMajor>(to.format.layout.order.value)) {
      const std::size_t shards = builder.values.size();
      const auto restaged = conversion::stage_amp_left_sources(builder, pairs, operations);
      ASSERT_TRUE(restaged.has_value()) << zur_common::debug_string(restaged.error()) << " " << context;
      if (builder.values.size() != shards) coverage.note("restaged");
    }
    conversion::MaterializationBatch batch;
    const auto prepared =
        conversion::prepare_mapped_views(builder, std::move(pairs), order, order, work, batch, operations);
    ASSERT_TRUE(prepared.has_value()) << zur_common::debug_string(prepared.error()) << " " << context;
    coverage.note("deferred " + std::to_string(std::min<std::size_t>(batch.local_copies.size(), 1)));
    const auto appended = conversion::append_materialization(builder, std::move(batch), work, operations);
    ASSERT_TRUE(appended.has_value()) << zur_common::debug_string(appended.error()) << " " << context;

    const lg::TileGraph graph = graph_of(builder, std::move(operations));
    ASSERT_EQ(zur_codegen::low::graph::check_tile_graph(graph), std::vector<std::string>{}) << context;
    note_graph(graph, coverage);
    RegionInterpreter machine(graph);
    const std::uint32_t source_size = from.format.precision.element_size();
    for (const lg::BlockValueId s : originals) {
      RegionInterpreter::for_each_logical(graph.values[s.index].extents, [&](const Coordinates& x) {
        const auto bytes = pattern(x, source_size);
        std::ranges::copy(bytes, machine.element(s, x).begin());
      });
    }
    const auto ran = machine.run(graph.body.operations);
    ASSERT_TRUE(ran.has_value()) << ran.error() << " " << context;
    for (const lg::BlockValueId d : destinations) {
      int wrong = 0;
      RegionInterpreter::for_each_logical(graph.values[d.index].extents, [&](const Coordinates& x) {
        const auto held = machine.element(d, x);
        if (std::vector<std::uint8_t>(held.begin(), held.end()) != pattern(x, source_size) && wrong++ == 0) {
          ADD_FAILURE() << "element " << zur_common::debug_string(x) << " of " << zur_common::debug_string(d)
                        << " differs; " << context << " body " << zur_common::debug_string(graph.body.operations);
        }
      });
      if (wrong > 0) return;
    }
    coverage.note(zur_common::debug_string(order));
  }
  // The rounds reach every way a conversion can go.
  for (const char* path : {"Semantic", "Physical", "rearrange", "unpacked", "restaged", "exchange Semantic",
                           "exchange Physical", "exchange Panels", "wide exchange", "on-tile copies", "deferred 1"}) {
    EXPECT_GT(coverage.seen[path], 0) << path << " " << zur_common::debug_string(coverage.seen);
  }
}

}  // namespace

}  // namespace low_conversion_interpreter_test
