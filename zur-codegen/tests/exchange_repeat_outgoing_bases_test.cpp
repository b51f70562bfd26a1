// The outgoing base of each sending tile: the pattern of per-iteration
// address change that outweighs the stationary sends, represented by a send
// that reads lowest in every iteration, as an offset into its shard.
//
// Two candidate patterns can never both pass the lowest-in-every-iteration
// rule (their representatives would read the same addresses and so share one
// pattern), so the winner is the single candidate; the tie rules between
// candidates are unobservable and not tabled here.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zur-codegen/exchange/repeat_outgoing_bases.hpp"
#include "zur-common/debug.hpp"

namespace exchange_repeat_outgoing_bases_test {

namespace {

using namespace zur_codegen::exchange;
using zur_codegen::low::graph::BlockValueId;

PendingTransfer send(std::uint32_t shard, std::vector<std::uint32_t> addresses,
                     ExchangeItemWidth width = ExchangeItemWidth::Word32) {
  PendingTransfer t;
  t.destinations = {{1, 0x70000}};
  t.source_addresses = std::move(addresses);
  t.source_shard = shard;
  t.words = 8;
  t.width = width;
  t.refresh_source_elements();
  return t;
}

struct Send {
  PendingTransfer transfer;
  std::uint64_t weight;
};

struct Case {
  std::string name;
  std::vector<Send> group;
  std::optional<OutgoingBase> expected;
};

// Shards 1 to 4 are placed at 0x1000, 0x0F00, 0x3000 and 0x1100; shard 9 is not placed.
const zur_codegen::place::Placement kPlacement{
    {{BlockValueId{1}, 0x1000}, {BlockValueId{2}, 0x0F00}, {BlockValueId{3}, 0x3000}, {BlockValueId{4}, 0x1100}}, {}};

std::vector<Case> cases() {
  using W = ExchangeItemWidth;
  return {
      {"EmptyGroup", {}, std::nullopt},
      {"OnlyStationarySends", {{send(1, {0x1000}), 4}, {send(1, {0x1000, 0x1000}), 4}}, std::nullopt},
      {"MovingOutweighsStationary",
       {{send(1, {0x1000, 0x1100}), 3}, {send(3, {0x3000}), 2}},
       OutgoingBase{BlockValueId{1}, 0}},
      {"EqualWeightIsNotEnough", {{send(1, {0x1000, 0x1100}), 2}, {send(3, {0x3000}), 2}}, std::nullopt},
      {"WeightsOfOnePatternAdd",
       {{send(1, {0x1000, 0x1100}), 2}, {send(3, {0x3000, 0x3100}), 2}, {send(3, {0x3040}), 3}},
       OutgoingBase{BlockValueId{1}, 0}},
      {"OffsetCountsFromTheShardsBase", {{send(2, {0x1000, 0x1200}), 1}}, OutgoingBase{BlockValueId{2}, 0x100}},
      {"StationarySendReadsBelowTheRepresentative",
       {{send(1, {0x1000, 0x1100}), 3}, {send(3, {0x0800}), 2}},
       std::nullopt},
      {"RepresentativeAboveAnotherSendInALaterIteration",
       {{send(1, {0x1000, 0x1100}), 5}, {send(4, {0x1100, 0x10C0}), 1}},
       std::nullopt},
      // A send with fewer iterations reads its first address in the later ones.
      {"ShorterSendsRepeatTheirFirstAddress",
       {{send(1, {0x1000, 0x1100}), 1}, {send(3, {0x3000, 0x3100}), 1}, {send(3, {0x3200, 0x3300, 0x3400}), 1}},
       OutgoingBase{BlockValueId{1}, 0}},
      {"ShorterSendBelowTheRepresentativesLastIteration",
       {{send(1, {0x1000, 0x1100, 0x1200}), 2}, {send(3, {0x1080}), 1}},
       std::nullopt},
      {"SmallerFirstAddressRepresentsThePattern",
       {{send(4, {0x1100, 0x1200}), 1}, {send(1, {0x1000, 0x1100}), 1}},
       OutgoingBase{BlockValueId{1}, 0}},
      {"EqualFirstAddressKeepsTheEarlierRepresentative",
       {{send(2, {0x1000, 0x1100}), 1}, {send(1, {0x1000, 0x1100}), 1}},
       OutgoingBase{BlockValueId{2}, 0x100}},
      {"PairedGroupNeedsAnEightByteAlignedRepresentative",
       {{send(4, {0x1104, 0x1204}), 2}, {send(3, {0x3000}, W::Paired64), 1}},
       std::nullopt},
      {"PairedGroupWithAlignedRepresentative",
       {{send(4, {0x1108, 0x1208}), 2}, {send(3, {0x3000}, W::Paired64), 1}},
       OutgoingBase{BlockValueId{4}, 8}},
      {"UnpairedGroupTakesAWordAlignedRepresentative", {{send(4, {0x1104, 0x1204}), 2}}, OutgoingBase{BlockValueId{4}, 4}},
      {"UnplacedRepresentative", {{send(9, {0x1000, 0x1100}), 1}}, std::nullopt},
      {"RepresentativeBelowItsShard", {{send(3, {0x1000, 0x1100}), 1}}, std::nullopt},
  };
}

TEST(ExchangeRepeatOutgoingBases, Table) {
  const std::vector<Case> all = cases();
  std::vector<std::vector<SenderGroupEntry>> groups;
  for (const Case& c : all) {
    std::vector<SenderGroupEntry> group;
    for (const Send& s : c.group) group.push_back(SenderGroupEntry{&s.transfer, s.weight});
    groups.push_back(std::move(group));
  }
  const std::vector<std::optional<OutgoingBase>> bases = repeat_outgoing_bases(groups, kPlacement);
  ASSERT_EQ(bases.size(), all.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(zur_common::debug_string(bases[i]), zur_common::debug_string(all[i].expected)) << all[i].name;
  }
}

}  // namespace

}  // namespace exchange_repeat_outgoing_bases_test
