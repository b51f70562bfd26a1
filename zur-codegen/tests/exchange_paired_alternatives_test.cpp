// Which transfers get a paired form: receivers must be complete physical
// pairs at 8-aligned addresses, the payload even and 8-aligned at every
// source, and the sender's partner a tile of the program.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zur-codegen/exchange/paired_transfer_alternatives.hpp"
#include "zur-common/debug.hpp"

namespace exchange_paired_alternatives_test {

namespace {

using namespace zur_codegen::exchange;
using zur_common::debug_string;
using zur_exchange::Topology;

// The first `tiles` logical tiles of the device, so that logical tiles 2k and
// 2k + 1 form one physical pair.
Topology first_tiles(std::size_t tiles) {
  // physical_ids() views the topology's own list: keep the topology alive.
  const Topology z600 = Topology::z600();
  const auto all = z600.physical_ids();
  // Copies the leading ids into a list for the new topology, so `tiles` must not exceed the number
  // of ids the device has.
  return *Topology::create(std::vector<std::uint16_t>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(tiles)));
}

// The defaults, 8 words from 0x60000, meet the word-count and source-alignment rules, so a case
// states only what it varies. Destination addresses are multiples of 0x100 and hence 8-aligned:
// tile 3 receives at 0x61300.
PendingTransfer transfer(std::uint16_t source, std::vector<std::uint16_t> tiles, std::uint32_t words = 8,
                         std::vector<std::uint32_t> sources = {0x60000}) {
  PendingTransfer t;
  for (std::uint16_t tile : tiles) t.destinations.push_back({tile, 0x61000u + 0x100u * tile});
  t.source_addresses = std::move(sources);
  t.words = words;
  t.source_tile = source;
  t.source_shard = 3;
  // Must follow the source addresses and the word count, since the elements derive from both: 8
  // words at 0x60000 lie in 16 KiB element 24.
  t.refresh_source_elements();
  return t;
}

// The alternative's destination tiles, "none" without one.
std::string receivers(const PendingTransfer& t, std::uint16_t tile_count = 8) {
  // The topology stays at 8 tiles whatever `tile_count` is, so a case can name a tile that the
  // topology has but the program lacks.
  const Topology topology = first_tiles(8);
  const auto alternatives = paired_transfer_alternatives(std::vector{t}, topology, tile_count);
  if (!alternatives) return alternatives.error().message();
  // The result holds one slot per input transfer; an empty slot means the transfer has no paired
  // form, which is distinct from the error above.
  if (!(*alternatives)[0]) return "none";
  std::vector<std::uint16_t> tiles;
  for (const TransferDestination& d : (*alternatives)[0]->destinations) tiles.push_back(d.tile);
  return debug_string(tiles);
}

TEST(ExchangePairedAlternatives, ReceiversMustBeCompletePairs) {
  // Moves tile 1's address from 0x61100 to 0x61104, which is still 4-aligned but no longer
  // 8-aligned.
  PendingTransfer misaligned = transfer(4, {0, 1});
  misaligned.destinations[1].address += 4;
  PendingTransfer paired_input = transfer(4, {0, 1});
  paired_input.width = ExchangeItemWidth::Paired64;

  struct Case {
    const char* name;
    PendingTransfer transfer;
    std::uint16_t tile_count;
    std::string expected;
  };
  // With {3, 0, 2, 1} the pairs come out in ascending order while each pair keeps its input order:
  // 0 precedes 1 and 3 precedes 2, giving [0, 1, 3, 2]. Four words make only two 64-bit items, one
  // case short of the 8-word default. Sender 6 has partner 7, which a program of 7 tiles does not
  // include.
  const std::vector<Case> cases = {
      {"point to point", transfer(4, {0}), 8, "none"},
      {"one pair keeps the input order", transfer(4, {1, 0}), 8, "[1, 0]"},
      {"two pairs in pair order", transfer(4, {3, 0, 2, 1}), 8, "[0, 1, 3, 2]"},
      {"three tiles", transfer(4, {0, 1, 2}), 8, "none"},
      {"four tiles, two not partners", transfer(6, {0, 1, 2, 4}), 8, "none"},
      {"destination off 8-byte alignment", misaligned, 8, "none"},
      {"no destinations", transfer(4, {}), 8, "none"},
      {"odd word count", transfer(4, {0, 1}, 7), 8, "none"},
      {"a single word", transfer(4, {0, 1}, 1), 8, "none"},
      {"two items do not encode", transfer(4, {0, 1}, 4), 8, "none"},
      {"already paired", paired_input, 8, "none"},
      {"one iteration only 4-aligned", transfer(4, {0, 1}, 8, {0x60000, 0x60104}), 8, "none"},
      {"every iteration 8-aligned", transfer(4, {0, 1}, 8, {0x60000, 0x60108}), 8, "[0, 1]"},
      {"partner beyond the program", transfer(6, {0, 1}), 7, "none"},
      {"destination beyond the topology", transfer(4, {0, 9}), 8, "logical tile 9 is out of range"},
      {"sender beyond the topology", transfer(9, {0, 1}), 8, "logical tile 9 is out of range"},
  };
  for (const Case& c : cases) EXPECT_EQ(receivers(c.transfer, c.tile_count), c.expected) << c.name;
}

TEST(ExchangePairedAlternatives, CopyChangesOnlyWidthPartnerAndReceivers) {
  const Topology topology = first_tiles(8);
  // Receivers 3 and 2 are one pair already in input order, so the destinations stay as they are.
  // Both source addresses are 8-aligned, and sender 5 shares its physical pair with tile 4.
  const PendingTransfer ordinary = transfer(5, {3, 2}, 12, {0x60000, 0x60040});
  const auto alternatives = paired_transfer_alternatives(std::vector{ordinary}, topology, 8);
  ASSERT_TRUE(alternatives.has_value());
  ASSERT_TRUE((*alternatives)[0].has_value());

  // Starting from a full copy makes a change to any other printed field fail the comparison.
  PendingTransfer expected = ordinary;
  expected.width = ExchangeItemWidth::Paired64;
  expected.paired_partner = 4;
  EXPECT_EQ(debug_string(*(*alternatives)[0]), debug_string(expected));

  // A filled slot replaces the transfer at the same position; an empty one leaves the ordinary
  // transfer in place, so the list keeps its length and order.
  const std::vector<PendingTransfer> list = paired_transfer_list(
      std::vector{ordinary, transfer(4, {0})}, std::vector<std::optional<PendingTransfer>>{(*alternatives)[0], {}});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].width, ExchangeItemWidth::Paired64);
  EXPECT_EQ(list[1], transfer(4, {0}));
}

}  // namespace

}  // namespace exchange_paired_alternatives_test
