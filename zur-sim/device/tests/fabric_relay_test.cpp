// Phases in which a tile sends bytes that landed earlier in the same phase (a
// relay), hand-built transfer by transfer with the exchange encoder's phase
// builder: the fast engine orders only the relayed items and copies every
// other byte in bulk, and its outcome is the reference engine's, whatever
// the thread count.
#include <gtest/gtest.h>

#include <oneapi/tbb/task_arena.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zur-exchange/phase_program_builder.hpp"
#include "zur-exchange/row_patching.hpp"
#include "zur-exchange/topology.hpp"
#include "zur-sim/device/tests/fabric_random_phase.hpp"

namespace fabric_relay_test {
namespace {

using namespace zur_sim::device;
using namespace zur_sim::device::fabric;
using fabric::testing::counting_words;
using fabric::testing::PhaseHarness;
using Timing = zur_exchange::PhaseTransferTiming;

const zur_exchange::Topology& z600() {
  static const zur_exchange::Topology topology = zur_exchange::Topology::z600();
  return topology;
}

std::uint16_t physical(std::uint16_t logical) { return *z600().physical(logical); }

// One phase among the first logical tiles, built a transfer at a time, each
// at the earliest offset the builder finds at or after a minimum; every row
// sits behind a leading Sync 3.
class HandPhase {
 public:
  explicit HandPhase(std::uint16_t tiles) : builder_(tiles) {}

  // `words` words from `source` of logical `from` to `destination` of
  // logical `to`.
  std::optional<Timing> point(std::uint16_t from, std::uint32_t source, std::uint16_t to, std::uint32_t destination,
                              std::uint32_t words, std::uint32_t minimum) {
    auto plan = z600().point_to_point(from, to, words);
    if (!plan) return std::nullopt;
    auto row = zur_exchange::finalize_point_receiver(plan->receiver, physical(from));
    if (!row) return std::nullopt;
    return append(from, {}, {to}, zur_exchange::MulticastPlan{{*row}, plan->sender}, source, {destination}, words,
                  minimum);
  }

  // `items` paired items from `source` of logical `from` to the pair from
  // logical `first`, landing at `destinations` of its two tiles.
  std::optional<Timing> paired(std::uint16_t from, std::uint32_t source, std::uint16_t first,
                               std::array<std::uint32_t, 2> destinations, std::uint32_t items, std::uint32_t minimum) {
    const std::vector<std::uint16_t> pair = {first, static_cast<std::uint16_t>(first + 1)};
    auto plan = z600().paired_multicast(from, pair, items);
    auto partner = z600().paired_logical(from);
    if (!plan || !partner) return std::nullopt;
    return append(from, {*partner}, pair, std::move(*plan), source, {destinations[0], destinations[1]}, items,
                  minimum);
  }

  void place(PhaseHarness& h) const {
    for (std::size_t t = 0; t < programs_.programs.size(); ++t) {
      if (!programs_.programs[t]) continue;
      const std::uint16_t id = physical(static_cast<std::uint16_t>(t));
      std::vector<std::uint32_t> row = {0x41800003};
      row.insert(row.end(), programs_.programs[t]->begin(), programs_.programs[t]->end());
      h.place_row(id, row);
      h.tile(id).exchange_csr[4] = 0;
    }
  }

  bool finish() {
    auto programs = builder_.finish();
    if (!programs) return false;
    programs_ = std::move(*programs);
    return true;
  }

 private:
  std::optional<Timing> append(std::uint16_t from, std::vector<std::uint16_t> companions,
                               std::vector<std::uint16_t> receivers, zur_exchange::MulticastPlan plan,
                               std::uint32_t source, std::vector<std::uint32_t> destinations, std::uint32_t words,
                               std::uint32_t minimum) {
    plans_.push_back(std::make_shared<zur_exchange::MulticastPlan>(std::move(plan)));
    zur_exchange::MulticastPlan& p = *plans_.back();
    if (!zur_exchange::patch_sender_address(p.sender, source)) return std::nullopt;
    for (std::size_t k = 0; k < receivers.size(); ++k) {
      if (fabric::testing::point_receiver_row_at(p.receivers[k], destinations[k]) != 1) return std::nullopt;
    }
    auto prepared = p.prepare();
    if (!prepared) return std::nullopt;
    auto offset = builder_.earliest_transfer_offset(from, companions, receivers, *prepared, words, minimum);
    if (!offset) return std::nullopt;
    auto timing = builder_.append_transfer_at(from, companions, receivers, *prepared, *offset, words);
    if (!timing) return std::nullopt;
    return std::move(*timing);
  }

  zur_exchange::PhaseProgramBuilder builder_;
  // Shared by copies: a copy tries a transfer without changing the original.
  std::vector<std::shared_ptr<zur_exchange::MulticastPlan>> plans_;
  zur_exchange::PhasePrograms programs_;
};

// A phase with its source words: which logical tile holds which words where.
struct Fill {
  std::uint16_t logical;
  std::uint32_t address;
  std::vector<std::uint32_t> words;
};

struct Built {
  HandPhase phase{8};
  std::vector<Fill> fills;

  void place(PhaseHarness& h) const {
    phase.place(h);
    for (const Fill& f : fills) h.fill(physical(f.logical), f.address, f.words);
  }
};

struct Outcome {
  PhaseHarness fast;
  PhaseObservation seen;
  std::vector<Violation> violations;
};

// Runs the phase on the fast engine on one and on four threads and on the
// reference engine: violations, observations, registers and memory all
// agree. The four-thread run is handed back.
std::unique_ptr<Outcome> run_against_the_reference(const Built& built) {
  const auto ranges = std::vector<std::pair<std::uint32_t, std::uint32_t>>{
      {TileMemory::kBase, 0x4E000}, {0x60000, 0x62000}, {0x70000, 0x80000}};
  PhaseHarness reference, one;
  built.place(reference);
  built.place(one);
  auto out = std::make_unique<Outcome>();
  built.place(out->fast);
  PhaseObservation seen_reference, seen_one;
  const std::vector<Violation> expected = reference.run_with(FabricChoice::Reference, &seen_reference);
  std::vector<Violation> on_one;
  tbb::task_arena(1).execute([&] { on_one = one.run_with(FabricChoice::Fast, &seen_one); });
  tbb::task_arena(4).execute([&] { out->violations = out->fast.run_with(FabricChoice::Fast, &out->seen); });
  EXPECT_EQ(on_one, expected);
  EXPECT_EQ(out->violations, expected);
  EXPECT_EQ(seen_one.engine, out->seen.engine);
  EXPECT_EQ(seen_one.tiles, seen_reference.tiles);
  EXPECT_EQ(out->seen.tiles, seen_reference.tiles);
  const auto expected_memory = fabric::testing::snapshot(reference, ranges);
  EXPECT_TRUE(fabric::testing::snapshot(one, ranges) == expected_memory);
  EXPECT_TRUE(fabric::testing::snapshot(out->fast, ranges) == expected_memory);
  return out;
}

constexpr std::uint32_t kSource = 0x60000;
constexpr std::uint32_t kLanding = 0x70000;
constexpr std::uint32_t kOnward = 0x74000;
constexpr std::uint32_t kEnd = 0x78000;

// Logical 2 sends ordinary words from kLanding to logical 4, and paired items
// of logical 0 land on logical 2 (and on its partner, logical 3) so that the
// item landing at kLanding is written in the cycle word 0 is read (a race)
// and before word 1, its other half, is read (a relay). The race decides:
// the fast engine hands the phase to the reference engine, which stops
// logical 2.
TEST(FabricRelay, APairedItemLandingInTheReadCycleOfOneHalfAndBeforeTheOtherIsARace) {
  constexpr std::uint32_t kItems = 6;
  HandPhase base(8);
  const auto onward = base.point(2, kLanding, 4, kEnd, 2 * kItems, 0);
  ASSERT_TRUE(onward.has_value());
  const std::uint32_t read = onward->sender_start;
  // The latest landing the builder places with its first item at or before
  // the read; item `read - first` is the one written in the read cycle.
  std::optional<std::uint32_t> first, at_minimum;
  for (std::uint32_t minimum = 0; minimum <= read; ++minimum) {
    HandPhase trial = base;
    const auto timing = trial.paired(0, kSource, 2, {kLanding, kOnward}, kItems, minimum);
    ASSERT_TRUE(timing.has_value());
    const std::uint32_t p = timing->receiver_pointers[0];
    if (p <= read && read - p < kItems) {
      first = p;
      at_minimum = minimum;
    }
  }
  ASSERT_TRUE(first.has_value());
  const std::uint32_t racing = read - *first;
  Built built{base, {}};
  const auto landed =
      built.phase.paired(0, kSource, 2, {kLanding - 8 * racing, kOnward}, kItems, *at_minimum);
  ASSERT_TRUE(landed.has_value());
  ASSERT_EQ(landed->receiver_pointers[0] + racing, read);
  ASSERT_EQ(landed->receiver_pointer_ends[0], landed->receiver_pointers[0] + kItems);
  ASSERT_TRUE(built.phase.finish());
  built.fills = {{0, kSource, counting_words(2 * kItems, 0x2200)}, {2, kLanding, counting_words(2 * kItems, 0x5500)}};
  const auto out = run_against_the_reference(built);
  EXPECT_EQ(out->seen.engine, EngineKind::Reference);
  EXPECT_NE(out->seen.fallback_reason.find("overlap"), std::string::npos) << out->seen.fallback_reason;
  // Logical 4's mux then finds its stopped sender sending nothing.
  ASSERT_FALSE(out->violations.empty());
  EXPECT_EQ(out->violations[0].kind, ViolationKind::Race);
  EXPECT_EQ(out->violations[0].tile, physical(2));
  EXPECT_EQ(out->violations[0].phase_cycle, read);
}

// Logical 0's words land at kLanding of logical 1, which sends them on from
// there to kOnward of logical 2 once they have landed, which sends them on
// from there to kEnd of logical 3 once they have landed: the second relay
// carries what the first landed. The chain runs at the phase's start, and
// late in a long phase, where both relays are read within a few cycles of
// each other compared with the phase's length.
TEST(FabricRelay, TwoChainedRelaysCarryTheFirstSendersWords) {
  for (const std::uint32_t start : {0u, 3000u}) {
    SCOPED_TRACE(start);
    Built built;
    constexpr std::uint32_t kWords = 5;
    const auto first = built.phase.point(0, kSource, 1, kLanding, kWords, start);
    ASSERT_TRUE(first.has_value());
    const auto second = built.phase.point(1, kLanding, 2, kOnward, kWords, first->receiver_pointer_ends[0]);
    ASSERT_TRUE(second.has_value());
    ASSERT_GE(second->sender_start, first->receiver_pointer_ends[0]);
    const auto third = built.phase.point(2, kOnward, 3, kEnd, kWords, second->receiver_pointer_ends[0]);
    ASSERT_TRUE(third.has_value());
    ASSERT_GE(third->sender_start, second->receiver_pointer_ends[0]);
    ASSERT_TRUE(built.phase.finish());
    built.fills = {{0, kSource, counting_words(kWords, 0x1100)},
                   {1, kLanding, counting_words(kWords, 0x3300)},
                   {2, kOnward, counting_words(kWords, 0x4400)}};
    const auto out = run_against_the_reference(built);
    EXPECT_EQ(out->seen.engine, EngineKind::Fast) << out->seen.fallback_reason;
    EXPECT_EQ(out->violations, std::vector<Violation>{});
    EXPECT_EQ(out->fast.read(physical(1), kLanding, kWords), counting_words(kWords, 0x1100));
    EXPECT_EQ(out->fast.read(physical(2), kOnward, kWords), counting_words(kWords, 0x1100));
    EXPECT_EQ(out->fast.read(physical(3), kEnd, kWords), counting_words(kWords, 0x1100));
  }
}

// Logical 0's words land at kLanding of logical 1, which relays them to
// logical 2; logical 3's words land at kLanding of logical 1 too, before the
// relay reads them or after. A relay sends what had landed last when it
// reads, and the memory keeps the last write.
TEST(FabricRelay, ARelayedWordOverwrittenInThePhaseIsSentAsItStoodWhenRead) {
  constexpr std::uint32_t kWords = 4;
  const auto first_words = counting_words(kWords, 0x1100);
  const auto second_words = counting_words(kWords, 0x6600);
  struct Case {
    const char* name;
    bool overwritten_before_the_relay;
  };
  for (const Case& c : {Case{"overwritten after the relay read it", false}, Case{"overwritten before", true}}) {
    SCOPED_TRACE(c.name);
    Built built;
    const auto first = built.phase.point(0, kSource, 1, kLanding, kWords, 0);
    ASSERT_TRUE(first.has_value());
    std::optional<Timing> relay, second;
    if (c.overwritten_before_the_relay) {
      second = built.phase.point(3, kSource, 1, kLanding, kWords, first->receiver_pointer_ends[0]);
      ASSERT_TRUE(second.has_value());
      relay = built.phase.point(1, kLanding, 2, kOnward, kWords, second->receiver_pointer_ends[0]);
      ASSERT_TRUE(relay.has_value());
      ASSERT_GE(relay->sender_start, second->receiver_pointer_ends[0]);
    } else {
      relay = built.phase.point(1, kLanding, 2, kOnward, kWords, first->receiver_pointer_ends[0]);
      ASSERT_TRUE(relay.has_value());
      second = built.phase.point(3, kSource, 1, kLanding, kWords, relay->sender_start + kWords);
      ASSERT_TRUE(second.has_value());
      ASSERT_GE(second->receiver_pointers[0], relay->sender_start + kWords);
    }
    ASSERT_GE(relay->sender_start, first->receiver_pointer_ends[0]);
    ASSERT_TRUE(built.phase.finish());
    built.fills = {{0, kSource, first_words},
                   {3, kSource, second_words},
                   {1, kLanding, counting_words(kWords, 0x3300)}};
    const auto out = run_against_the_reference(built);
    EXPECT_EQ(out->seen.engine, EngineKind::Fast) << out->seen.fallback_reason;
    EXPECT_EQ(out->violations, std::vector<Violation>{});
    EXPECT_EQ(out->fast.read(physical(1), kLanding, kWords), second_words);
    EXPECT_EQ(out->fast.read(physical(2), kOnward, kWords),
              c.overwritten_before_the_relay ? second_words : first_words);
  }
}

}  // namespace
}  // namespace fabric_relay_test
