// An offset copy out of narrow matrix-unit shards: a single-row value in
// transposed-left order, two columns per tile, copied into row-major shards
// on other tiles. Read element by element such a shard holds each row as
// half-word runs a panel column apart, which the exchange cannot send; the
// copy unpacks it to row-major on its own tiles first, so every transfer is
// whole words and every destination element still holds its source element.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "low_builder_test_support.hpp"
#include "low_region_interpreter.hpp"
#include "zur-codegen/low/expand/conversion/append_materialization.hpp"
#include "zur-codegen/low/expand/copies/view_byte_traversal.hpp"
#include "zur-codegen/low/expand/materialize/prepare_copy_tensor.hpp"
#include "zur-codegen/low/expand/span_order.hpp"
#include "zur-codegen/low/graph/check_tile_graph.hpp"

namespace {

using namespace builder_test;
namespace mid = zur_codegen::mid;
namespace conversion = zur_codegen::low::expand::conversion;
using region_interpreter::Coordinates;
using region_interpreter::RegionInterpreter;

constexpr std::uint32_t kNarrowSource = 0;
constexpr std::uint32_t kRowMajorDestination = 1;
constexpr std::uint32_t kColumns = 32;

lg::TileGraph narrow_copy_graph(const TileGraphBuilder& builder, std::vector<lg::BlockOperation> operations) {
  return graph_with_mid_values(builder, std::move(operations), {kNarrowSource, kRowMajorDestination});
}

// The first few of the transfers' byte runs that are not whole words, on either side.
std::vector<std::string> partial_word_runs(const lg::TileGraph& graph) {
  std::vector<std::string> found;
  const auto check = [&](const lg::ShardView& view, zur_codegen::low::copy::CopyOrder order) {
    const auto traversal =
        zur_codegen::low::expand::copies::view_byte_traversal(graph.values[view.shard.index], view, order);
    ASSERT_TRUE(traversal.has_value());
    auto spans = traversal->spans();
    while (const auto span = spans.next()) {
      if ((span->offset % 4 != 0 || span->length % 4 != 0) && found.size() < 4) {
        found.push_back(zur_common::debug_string(view) + " run at " + std::to_string(span->offset) + " of " +
                        std::to_string(span->length));
      }
    }
  };
  for (const lg::ExchangePhase& phase : graph.exchange_phases) {
    for (const lg::LogicalExchange& exchange : phase.exchanges) {
      const auto order = zur_codegen::low::expand::span_order(exchange, graph.values);
      check(exchange.source, order);
      for (const lg::ShardView& destination : exchange.destinations) check(destination, order);
    }
  }
  return found;
}

std::vector<std::uint8_t> narrow_element_bytes(const Coordinates& x) {
  return {static_cast<std::uint8_t>(0x11 + x[2]), static_cast<std::uint8_t>(0xA0 + x[2])};
}

struct NarrowCase {
  std::string name;
  layout::AmpOrder order;
  // Columns per source shard; every shard has one logical row padded to 16.
  std::uint32_t width = 2;
  // Whether every source shard sits on the tile of the destination shard it
  // feeds, rather than on tiles that hold no destination.
  bool home = false;
  bool unpacked = false;
};

TEST(CopyPartialWordSources, NarrowTransposedLeftShardsAreUnpackedBeforeTheyAreSent) {
  const std::vector<NarrowCase> cases = {
      {"transposed left sending away", layout::AmpOrder::TransposedLeft, 2, false, true},
      // Pieces that stay on their tiles move by copies, which take any bytes.
      {"transposed left staying on its tiles", layout::AmpOrder::TransposedLeft, 2, true, false},
      // Sixteen-column panels keep a row's elements together: nothing to unpack.
      {"left order sending away", layout::AmpOrder::Left, 16, false, false},
  };
  for (const NarrowCase& c : cases) {
    SCOPED_TRACE(c.name);
    TileGraphBuilder builder = empty_builder(8, 2);
    // Destination shard j holds columns [4j, 4j + 4).
    const auto destination_tile = [](std::uint32_t column) { return static_cast<std::uint16_t>(4 + column / 4 % 4); };
    const layout::TensorType narrow =
        tensor(storage_test::f16(), storage_test::amp(c.order), {1, 1, kColumns}, layout::MemoryClass::Zur21Interleaved);
    std::vector<lg::BlockValueId> sources;
    for (std::uint32_t start = 0; start < kColumns; start += c.width) {
      const auto tile = c.home ? destination_tile(start) : static_cast<std::uint16_t>(start / c.width % 4);
      sources.push_back(add_value_shard(builder, kNarrowSource, narrow,
                                        extents({{0, 1, 1}, {0, 1, 16}, {start, start + c.width, start + c.width}}),
                                        tile));
    }
    std::vector<lg::BlockValueId> destinations;
    for (std::uint32_t start = 0; start < kColumns; start += 4) {
      destinations.push_back(add_value_shard(builder, kRowMajorDestination, f16_rows({1, 1, kColumns}),
                                             extents({{0, 1, 1}, {0, 1, 1}, {start, start + 4, start + 4}}),
                                             destination_tile(start)));
    }

    const mid::MidOperation operation{
        .source = zur_codegen::graph::OperationId{27},
        .inputs = {MidValueId{kNarrowSource}},
        .results = {MidValueId{kRowMajorDestination}},
        .kind = {mid::primitive::Primitive{mid::primitive::Primitive::Copy{{{}, std::nullopt}, true}}}};
    const auto& copy =
        std::get<mid::primitive::Primitive::Copy>(std::get<mid::primitive::Primitive>(operation.kind.value).value);
    std::vector<lg::BlockOperation> operations;
    conversion::MaterializationBatch batch;
    const auto prepared = zur_codegen::low::expand::materialize::prepare_copy_tensor(
        builder, operation, copy.mapping, copy.reuse_local, batch, operations);
    ASSERT_TRUE(prepared.has_value()) << text(prepared.error());
    const auto appended = conversion::append_materialization(
        builder, std::move(batch), provenance(27, lg::WorkReason::OperatorInputs), operations);
    ASSERT_TRUE(appended.has_value()) << text(appended.error());

    const lg::TileGraph graph = narrow_copy_graph(builder, std::move(operations));
    ASSERT_EQ(zur_codegen::low::graph::check_tile_graph(graph), std::vector<std::string>{});
    EXPECT_EQ(partial_word_runs(graph), std::vector<std::string>{});
    std::size_t rearranged = 0;
    for (const auto& run : graph.kernel_runs) {
      if (std::holds_alternative<mid::op::TileKernelSpec::Rearrange>(run.metadata->kernel.value)) ++rearranged;
    }
    EXPECT_EQ(rearranged, c.unpacked ? sources.size() : 0u);

    RegionInterpreter machine(graph);
    for (const lg::BlockValueId s : sources) {
      RegionInterpreter::for_each_logical(graph.values[s.index].extents, [&](const Coordinates& x) {
        const auto bytes = narrow_element_bytes(x);
        std::ranges::copy(bytes, machine.element(s, x).begin());
      });
    }
    const auto ran = machine.run(graph.body.operations);
    ASSERT_TRUE(ran.has_value()) << ran.error();
    for (const lg::BlockValueId d : destinations) {
      RegionInterpreter::for_each_logical(graph.values[d.index].extents, [&](const Coordinates& x) {
        const auto held = machine.element(d, x);
        EXPECT_EQ(std::vector<std::uint8_t>(held.begin(), held.end()), narrow_element_bytes(x))
            << "column " << x[2];
      });
    }
  }
}

}  // namespace
