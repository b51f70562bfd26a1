// Transfer preparation against a direct walk, on random phases over random
// shards: views of row-major and block-major shards (plain and transposed)
// exchanged in semantic, physical and panel order, some sources iterated by
// a structured repeat. Expanded word by word, the prepared transfers pair
// every source byte with the destination byte the two traversals pair; no
// transfer leaves 1..4,148 words; the source elements are exactly those of
// the current source addresses; and 1 and 8 threads give the same list.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "zur-codegen/exchange/prepare_phase.hpp"
#include "zur-codegen/exchange/repeat_inputs.hpp"
#include "zur-codegen/low/expand/span_order.hpp"
#include "zur-codegen/storage/traversal/build_traversal.hpp"
#include "zur-codegen/storage/traversal/panel_traversal.hpp"
#include "zur-codegen/tests/exchange_fixture.hpp"
#include "zur-codegen/tests/place_test_support.hpp"
#include "zur-common/debug.hpp"

namespace exchange_prepare_property_test {

namespace {

using namespace zur_codegen::exchange;
using namespace exchange_fixture;
namespace traversal = zur_codegen::storage::traversal;

// (source byte address, destination tile, destination byte address).
using BytePair = std::tuple<std::uint32_t, std::uint16_t, std::uint32_t>;

class RandomPhase {
 public:
  explicit RandomPhase(std::uint32_t seed) : rng_(seed) {}

  std::uint32_t pick(std::uint32_t lo, std::uint32_t hi) { return std::uniform_int_distribution(lo, hi)(rng_); }

  // Random shards holding a `rows` x `columns` view at an even (for panels:
  // panel-aligned) position; returns (shard, view).
  lg::ShardView shard_for(ProgramBuilder& b, const layout::Precision& precision, std::uint32_t rows,
                          std::uint32_t columns, bool panels) {
    const std::uint32_t step = panels ? 16 : 2;
    const std::uint32_t r0 = step * pick(0, 2);
    const std::uint32_t c0 = step * pick(0, 2);
    const std::uint32_t shard_rows = round_up(r0 + rows + step * pick(0, 1), 32);
    const std::uint32_t shard_columns = round_up(c0 + columns + step * pick(0, 1), 32);
    // Block-major rows come in groups of 32 bytes of one column.
    const std::uint32_t group = std::holds_alternative<layout::Precision::F16>(precision.value) ? 16 : 8;
    const auto block_rows = static_cast<std::uint16_t>(group << pick(0, 1));
    const auto block_columns = static_cast<std::uint16_t>(1u << pick(0, 4));
    layout::TensorFormat f = row_major(precision);
    switch (pick(0, 2)) {
      case 1: f = block_major(precision, block_rows, block_columns); break;
      case 2:
        f = format(precision, layout::ElementOrder{layout::ElementOrder::BlockMajor{layout::BlockMajorOrder{
                                  layout::BlockMajorOrder::TransposedMatrix{block_rows, block_columns}}}});
        break;
      default: break;
    }
    const std::uint16_t tile = static_cast<std::uint16_t>(pick(0, 3));
    // Word aligned, some straddling the interleaved base or a 16 KiB element.
    const std::uint32_t address = pick(0, 3) == 0 ? 0x80000 - 4 * pick(0, 2048) : 0x50000 + 4 * pick(0, 0x14000);
    const std::uint32_t shard = b.shard(tile, shard_rows, shard_columns, f, address);
    return b.rect(shard, r0, r0 + rows, c0, c0 + columns);
  }

  lg::LogicalExchange exchange(ProgramBuilder& b) {
    const CopyOrder order = static_cast<CopyOrder>(pick(0, 2));
    // A semantic walk across element orders pairs single elements: F16 ones
    // would be half words.
    const layout::Precision precision = order != CopyOrder::Semantic && pick(0, 1) == 0 ? F16 : F32;
    const bool panels = order == CopyOrder::Panels;
    const std::uint32_t rows = panels ? 16 * pick(1, 2) : 2 * pick(1, 20);
    const std::uint32_t columns = panels ? 16 * pick(1, 3) : 2 * pick(1, 40);
    lg::ShardView source = shard_for(b, precision, rows, columns, panels);
    std::vector<lg::ShardView> destinations;
    for (std::uint32_t n = pick(1, 3); n > 0; --n) destinations.push_back(shard_for(b, precision, rows, columns, panels));
    return ProgramBuilder::exchange(std::move(source), std::move(destinations), order);
  }

  // A phase of 1 to 4 exchanges; sometimes the first one's source is the
  // argument of a repeat whose first block sits at the argument's address.
  std::uint32_t phase(ProgramBuilder& b) {
    std::vector<lg::LogicalExchange> exchanges;
    for (std::uint32_t n = pick(1, 4); n > 0; --n) exchanges.push_back(exchange(b));
    const std::uint32_t argument = exchanges.front().source.shard.index;
    const std::uint32_t phase = b.phase(std::move(exchanges));
    if (pick(0, 2) == 0) {
      const lg::BlockValue of = b.graph().values[argument];
      std::vector<std::uint32_t> blocks;
      for (std::uint32_t i = pick(2, 4); i > 0; --i) {
        const auto at = blocks.empty() ? *b.placed(argument) : 0x50000 + 8 * pick(0, 0xA000);
        blocks.push_back(b.shard(of.tile, of.extents[0].physical_end, of.extents[1].physical_end,
                                 of.tensor_type.format, at));
      }
      b.repeat(of.tile, {{argument, blocks}}, {phase});
    }
    return phase;
  }

 private:
  static std::uint32_t round_up(std::uint32_t v, std::uint32_t to) { return (v + to - 1) / to * to; }
  std::mt19937 rng_;
};

// The absolute byte addresses of a view in walk order.
std::vector<std::uint32_t> walk(const lg::TileGraph& graph, const zur_codegen::place::Placement& placement,
                                const lg::ShardView& view, CopyOrder order) {
  const lg::BlockValue& shard = graph.values.at(view.shard.index);
  const zur_codegen::storage::ShardStorage storage{shard.tensor_type.format, shard.extents};
  const auto bytes = order == CopyOrder::Panels ? traversal::panel_byte_traversal(storage, view.extents)
                                                : traversal::byte_traversal(storage, view.extents,
                                                                            order == CopyOrder::Physical);
  EXPECT_TRUE(bytes.has_value()) << zur_common::debug_string(view);
  std::vector<std::uint32_t> addresses;
  if (!bytes) return addresses;
  const std::uint32_t base = placement.addresses.at(view.shard);
  auto spans = bytes->spans();
  while (const auto span = spans.next()) {
    for (std::uint32_t i = 0; i < span->length; ++i) addresses.push_back(base + span->offset + i);
  }
  return addresses;
}

// Every byte pair of the phase's exchanges, exchange by exchange, source
// byte by source byte, destination by destination.
std::vector<BytePair> direct_pairs(const lg::TileGraph& graph, const zur_codegen::place::Placement& placement,
                                   const lg::ExchangePhase& phase) {
  std::vector<BytePair> pairs;
  for (const lg::LogicalExchange& exchange : phase.exchanges) {
    const CopyOrder order = zur_codegen::low::expand::span_order(exchange, graph.values);
    const std::vector<std::uint32_t> source = walk(graph, placement, exchange.source, order);
    std::vector<std::vector<std::uint32_t>> destinations;
    for (const lg::ShardView& view : exchange.destinations) {
      destinations.push_back(walk(graph, placement, view, order));
      EXPECT_EQ(destinations.back().size(), source.size());
    }
    for (std::size_t k = 0; k < source.size(); ++k) {
      for (std::size_t d = 0; d < destinations.size(); ++d) {
        pairs.emplace_back(source[k], graph.values[exchange.destinations[d].shard.index].tile, destinations[d][k]);
      }
    }
  }
  return pairs;
}

std::vector<BytePair> expanded_pairs(const std::vector<PendingTransfer>& transfers) {
  std::vector<BytePair> pairs;
  for (const PendingTransfer& t : transfers) {
    for (std::uint32_t byte = 0; byte < 4 * t.words; ++byte) {
      for (const TransferDestination& d : t.destinations) {
        pairs.emplace_back(t.source_addresses.front() + byte, d.tile, d.address + byte);
      }
    }
  }
  return pairs;
}

// The elements of every word the transfer reads, one word at a time.
std::vector<ExchangeMemoryElement> elements_read(const PendingTransfer& t) {
  std::set<ExchangeMemoryElement> elements;
  for (const std::uint32_t address : t.source_addresses) {
    for (std::uint32_t w = 0; w < t.words; ++w) {
      elements.insert(memory_element(address + 4 * w));
      elements.insert(memory_element(address + 4 * w + 3));
    }
  }
  return {elements.begin(), elements.end()};
}

TEST(ExchangePrepareProperty, RandomPhasesPairBytesLikeTheTraversals) {
  std::size_t transfers_seen = 0;
  std::size_t repeated_seen = 0;
  for (std::uint32_t seed = 0; seed < 300; ++seed) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    RandomPhase random(seed);
    ProgramBuilder b(4);
    const std::uint32_t phase = random.phase(b);
    const zur_codegen::low::LowProgram program = b.program();
    const auto inputs = repeat_inputs(program.repeat_runs);
    ASSERT_TRUE(inputs.has_value());
    const lg::ExchangePhase& exchanges = program.graph->exchange_phases[phase];
    const auto one = place_test::in_arena(1, [&] { return prepare_phase(program, b.placement(), exchanges, *inputs); });
    const auto eight =
        place_test::in_arena(8, [&] { return prepare_phase(program, b.placement(), exchanges, *inputs); });
    ASSERT_TRUE(one.has_value()) << one.error().message() << " " << zur_common::debug_string(exchanges);
    ASSERT_EQ(one, eight);

    ASSERT_EQ(expanded_pairs(*one), direct_pairs(*program.graph, b.placement(), exchanges));
    for (const PendingTransfer& t : *one) {
      EXPECT_GE(t.words, 1u);
      EXPECT_LE(t.words, kMaxTransferWords);
      EXPECT_EQ(t.source_elements, elements_read(t)) << zur_common::debug_string(t);
      const auto iterations = inputs->find(lg::BlockValueId{t.source_shard});
      EXPECT_EQ(t.source_addresses.size(), iterations == inputs->end() ? 1u : iterations->second.size());
      repeated_seen += t.source_addresses.size() > 1;
    }
    transfers_seen += one->size();
  }
  // The random phases reach what they are meant to.
  EXPECT_GT(transfers_seen, 3000u);
  EXPECT_GT(repeated_seen, 100u);
}

}  // namespace

}  // namespace exchange_prepare_property_test
