// The fast engine against the reference engine: which phases it takes, and
// that on random builder phases it leaves memory, counters, registers and
// violations exactly as the reference engine does, whatever the thread count.
#include <gtest/gtest.h>

#include <oneapi/tbb/task_arena.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "zur-exchange/phase_program_builder.hpp"
#include "zur-exchange/row_patching.hpp"
#include "zur-exchange/topology.hpp"
#include "zur-sim/device/fabric/latency.hpp"
#include "zur-sim/device/tests/fabric_random_phase.hpp"

namespace zur_sim::device::fabric {
namespace {

using testing::counting_words;
using testing::PhaseHarness;

const zur_exchange::Topology& fast_z600() {
  static const zur_exchange::Topology topology = zur_exchange::Topology::z600();
  return topology;
}

constexpr std::uint32_t kFastSource = 0x60000;
// A word of code before the row: call the row with r10 as the link register.
constexpr std::uint32_t kCallAddress = 0x4C0F0;
constexpr std::uint32_t kCallIntoRow = 0x18A00000 | (testing::kRowAddress >> 2);

void place_pair(PhaseHarness& h, std::uint32_t count, std::uint32_t destination) {
  auto plan = fast_z600().point_to_point(0, 1, count);
  ASSERT_TRUE(plan.has_value());
  ASSERT_TRUE(zur_exchange::patch_sender_address(plan->sender, kFastSource).has_value());
  h.place_row(0x000, plan->sender);
  h.place_row(0x002, *zur_exchange::finalize_point_receiver(plan->receiver, 0x000));
  h.fill(0x000, kFastSource, counting_words(count, 0x1000));
  h.tile(0x002).exchange_csr[4] = destination;
}

// Logical 0 sends `words` paired items to logical 2 and 3; either receiver
// row may be left out.
void place_paired_items(PhaseHarness& h, bool early, bool late) {
  auto plan = fast_z600().paired_multicast(0, std::vector<std::uint16_t>{2, 3}, 64);
  ASSERT_TRUE(plan.has_value());
  ASSERT_TRUE(zur_exchange::patch_sender_address(plan->sender, kFastSource).has_value());
  h.place_row(0x000, plan->sender);
  h.fill(0x000, kFastSource, counting_words(128, 0x900));
  if (early) {
    h.place_row(0x040, plan->receivers[0]);
    h.tile(0x040).exchange_csr[4] = 0x70000;
  }
  if (late) {
    h.place_row(0x042, plan->receivers[1]);
    h.tile(0x042).exchange_csr[4] = 0x74000;
  }
}

// Logical 0's four words land at `landing` of logical 1, which sends the
// four words at its 0x70000 on to logical 2: its sends start no earlier than
// `minimum`, or once every word has landed when there is none (a relay).
// Early sends read the words before they are overwritten, late ones relay
// the new words.
void place_two_legs(PhaseHarness& h, std::uint32_t landing, std::optional<std::uint32_t> minimum) {
  zur_exchange::PhaseProgramBuilder builder(3);
  const auto in_leg = fast_z600().point_to_point(0, 1, 4);
  const auto out_leg = fast_z600().point_to_point(1, 2, 4);
  ASSERT_TRUE(in_leg && out_leg);
  zur_exchange::MulticastPlan in{{*zur_exchange::finalize_point_receiver(in_leg->receiver, 0x000)}, in_leg->sender};
  zur_exchange::MulticastPlan out{{*zur_exchange::finalize_point_receiver(out_leg->receiver, 0x002)}, out_leg->sender};
  ASSERT_TRUE(zur_exchange::patch_sender_address(in.sender, kFastSource).has_value());
  ASSERT_TRUE(zur_exchange::patch_sender_address(out.sender, 0x70000).has_value());
  ASSERT_EQ(testing::point_receiver_row_at(in.receivers[0], landing), 1);
  ASSERT_EQ(testing::point_receiver_row_at(out.receivers[0], 0x78000), 1);
  const auto in_prepared = in.prepare();
  const auto out_prepared = out.prepare();
  ASSERT_TRUE(in_prepared && out_prepared);
  const std::vector<std::uint16_t> one = {1}, two = {2};
  auto offset = builder.earliest_transfer_offset(0, {}, one, *in_prepared, 4, 0);
  ASSERT_TRUE(offset.has_value());
  auto landed = builder.append_transfer_at(0, {}, one, *in_prepared, *offset, 4);
  ASSERT_TRUE(landed.has_value());
  const std::uint32_t after = landed->receiver_pointer_ends[0] + 1 - out_prepared->sender.send_start;
  offset = builder.earliest_transfer_offset(1, {}, two, *out_prepared, 4, minimum.value_or(after));
  ASSERT_TRUE(offset.has_value());
  ASSERT_TRUE(builder.append_transfer_at(1, {}, two, *out_prepared, *offset, 4).has_value());
  auto programs = builder.finish();
  ASSERT_TRUE(programs.has_value());
  const std::uint16_t ids[] = {0x000, 0x002, 0x040};
  for (std::uint16_t t = 0; t < 3; ++t) {
    std::vector<std::uint32_t> row = {0x41800003};
    row.insert(row.end(), programs->programs[t]->begin(), programs->programs[t]->end());
    h.place_row(ids[t], row);
    h.tile(ids[t]).exchange_csr[4] = 0;
  }
  h.fill(0x000, kFastSource, counting_words(4, 0x4400));
  h.fill(0x002, 0x70000, counting_words(4, 0x7700));
}

// Logical 0 sends four words to logical 1, which sends them on to logical 2
// from where they landed, in one phase.
void place_relay(PhaseHarness& h) { place_two_legs(h, 0x70000, std::nullopt); }

// A pair whose receiver's row holds a setzi after its Sync 3, which runs as
// tile code in no cycles.
void place_tile_code_in_a_row(PhaseHarness& h) {
  place_pair(h, 5, 0x70000);
  auto plan = fast_z600().point_to_point(0, 1, 5);
  const auto receiver = *zur_exchange::finalize_point_receiver(plan->receiver, 0x000);
  std::vector<std::uint32_t> row = {0x41800003, 0x19100000};
  row.insert(row.end(), receiver.begin() + 1, receiver.end());
  h.place_row(0x002, row);
}

TEST(FabricFastEngine, TakesThePhasesItCanRunExactly) {
  struct Case {
    const char* name;
    std::function<void(PhaseHarness&)> build;
    EngineKind engine;
    const char* reason;  // part of the reason the fast engine gives for handing it on
  };
  const std::vector<Case> cases = {
      {"point-to-point", [](PhaseHarness& h) { place_pair(h, 5, 0x70000); }, EngineKind::Fast, ""},
      {"largest pair", [](PhaseHarness& h) { place_pair(h, 4148, 0x80000); }, EngineKind::Fast, ""},
      {"paired to both", [](PhaseHarness& h) { place_paired_items(h, true, true); }, EngineKind::Fast, ""},
      {"paired to the early tile", [](PhaseHarness& h) { place_paired_items(h, true, false); }, EngineKind::Fast, ""},
      {"paired to a self-selecting late tile", [](PhaseHarness& h) { place_paired_items(h, false, true); },
       EngineKind::Fast, ""},
      {"explicit pair registers that agree",
       [](PhaseHarness& h) {
         place_paired_items(h, true, true);
         h.tile(0x040).exchange_csr[3] = 1;
         h.tile(0x042).exchange_csr[3] = 2;
         h.tile(0x040).exchange_csr[1] = 0x002;
       },
       EngineKind::Fast, ""},
      {"Return to a target beyond the code",
       [](PhaseHarness& h) {
         place_pair(h, 5, 0x70000);
         h.tile(0x002).supervisor().m[10] = 0x200000;
       },
       EngineKind::Fast, ""},
      {"rows called from the code after the Sync 3",
       [](PhaseHarness& h) {
         place_pair(h, 5, 0x70000);
         // As generated code reaches its rows: the Return comes back behind the call.
         for (const std::uint16_t id : {0x000, 0x002}) {
           h.tile(id).memory.store32(kCallAddress, kCallIntoRow);
           h.tile(id).supervisor().program_counter = kCallAddress;
         }
       },
       EngineKind::Fast, ""},
      {"a call that leaves the target range",
       [](PhaseHarness& h) {
         place_pair(h, 5, 0x70000);
         h.tile(0x002).memory.store32(kCallAddress, 0x18A00000 | (0x200000 >> 2));
         h.tile(0x002).supervisor().program_counter = kCallAddress;
       },
       EngineKind::Reference, "call"},
      {"explicit receiver order that disagrees",
       [](PhaseHarness& h) {
         place_paired_items(h, true, true);
         h.tile(0x042).exchange_csr[3] = 1;
       },
       EngineKind::Reference, "A3"},
      {"tile code inside the row", place_tile_code_in_a_row, EngineKind::Reference, "plan words"},
      {"two tiles it cannot plan: the lower tile's reason",
       [](PhaseHarness& h) {
         place_tile_code_in_a_row(h);
         h.tile(0x000).memory.store32(kCallAddress, 0x18A00000 | (0x200000 >> 2));
         h.tile(0x000).supervisor().program_counter = kCallAddress;
       },
       EngineKind::Reference, "call"},
      {"relay inside the phase", place_relay, EngineKind::Fast, ""},
      {"words nobody captures", [](PhaseHarness& h) { place_paired_items(h, false, false); }, EngineKind::Reference,
       "nobody captures"},
      {"Return with a word in flight",
       [](PhaseHarness& h) {
         place_pair(h, 1, 0x70000);
         h.tile(0x002).memory.store32(testing::kRowAddress + 12, 0x43A00000);
       },
       EngineKind::Reference, "Return"},
      {"receive write beyond memory", [](PhaseHarness& h) { place_pair(h, 1, 0xE8000); }, EngineKind::Reference,
       "outside memory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PhaseHarness fast, reference;
    c.build(fast);
    c.build(reference);
    PhaseObservation seen_fast, seen_reference;
    const std::vector<Violation> found = fast.run_with(FabricChoice::Fast, &seen_fast);
    EXPECT_EQ(seen_fast.engine, c.engine) << seen_fast.fallback_reason;
    EXPECT_NE(seen_fast.fallback_reason.find(c.reason), std::string::npos) << seen_fast.fallback_reason;
    EXPECT_EQ(found, reference.run_with(FabricChoice::Reference, &seen_reference));
    EXPECT_EQ(seen_fast.tiles, seen_reference.tiles);
    const auto ranges = std::vector<std::pair<std::uint32_t, std::uint32_t>>{
        {TileMemory::kBase, 0x4E000}, {0x60000, 0x62000}, {0x70000, 0x80000}, {0x80000, 0x84100}};
    EXPECT_TRUE(testing::snapshot(fast, ranges) == testing::snapshot(reference, ranges));
  }
  // The relayed words reach the end of the chain.
  PhaseHarness h;
  place_relay(h);
  EXPECT_EQ(h.run(), std::vector<Violation>{});
  EXPECT_EQ(h.read(0x040, 0x78000, 4), counting_words(4, 0x4400));
}

// A tile may receive into the words it sends, as the output of a reordering
// exchange lands where its input was, and may send words that landed earlier
// in the phase (a relay). Over every start of the sends, from long before the
// landing to long after it, the fast engine takes every such phase but those
// in which a word is written in the cycle it is read (a race, which landings
// a few words further up meet), and its outcome is the reference engine's.
TEST(FabricFastEngine, TakesATileThatOverwritesOrRelaysWhatItSends) {
  const auto ranges = std::vector<std::pair<std::uint32_t, std::uint32_t>>{
      {TileMemory::kBase, 0x4E000}, {0x60000, 0x62000}, {0x70000, 0x80000}, {0x80000, 0x84100}};
  std::size_t races = 0, relays = 0;
  for (const std::uint32_t landing : {0x70000u, 0x70004u, 0x70008u, 0x7000Cu}) {
    std::size_t overwrites = 0;
    for (std::uint32_t minimum = 0; minimum < 48; ++minimum) {
      SCOPED_TRACE(::testing::Message() << "landing " << landing << ", minimum " << minimum);
      PhaseHarness h, reference;
      place_two_legs(h, landing, minimum);
      place_two_legs(reference, landing, minimum);
      PhaseObservation seen, seen_reference;
      const std::vector<Violation> found = h.run_with(FabricChoice::Fast, &seen);
      EXPECT_EQ(found, reference.run_with(FabricChoice::Reference, &seen_reference));
      EXPECT_EQ(seen.tiles, seen_reference.tiles);
      EXPECT_TRUE(testing::snapshot(h, ranges) == testing::snapshot(reference, ranges));
      if (!found.empty()) {
        ++races;
        EXPECT_EQ(found.front().kind, ViolationKind::Race);
        EXPECT_EQ(seen.engine, EngineKind::Reference);
        EXPECT_NE(seen.fallback_reason.find("overlap"), std::string::npos) << seen.fallback_reason;
        continue;
      }
      EXPECT_EQ(seen.engine, EngineKind::Fast) << seen.fallback_reason;
      EXPECT_EQ(h.read(0x002, landing, 4), counting_words(4, 0x4400));
      const auto sent = h.read(0x040, 0x78000, 4);
      if (sent == counting_words(4, 0x7700)) {
        ++overwrites;
      } else {
        ++relays;
      }
    }
    EXPECT_GT(overwrites, 0u);
  }
  EXPECT_GT(races, 0u);
  EXPECT_GT(relays, 0u);
}

// Two paired multicasts at once: logical 0 to the pair of logical 2 and 3,
// and another pair's sender to a receiving pair beyond them, whose items pass
// logical 2 later than its partner. Logical 2 selects through its own
// PairedSource and its partner never issues one; that does not make it a
// late tile taking the passing items by itself.
TEST(FabricFastEngine, ATileSelectingThroughItsOwnPairedSourceIgnoresPassingPairedItems) {
  const auto& topology = fast_z600();
  const std::uint16_t early = *topology.physical(2), late = *topology.physical(3);
  std::optional<std::pair<std::uint16_t, std::uint16_t>> other;  // (sender, first receiver), logical
  for (std::uint16_t sender = 4; sender < 1472 && !other; sender += 2) {
    const std::uint16_t from = *topology.physical(sender);
    if (time_to_mux(from, early) <= time_to_mux(from, late)) continue;
    for (std::uint16_t receiver = 4; receiver < 1472 && !other; receiver += 2) {
      if (receiver == sender) continue;
      const std::uint16_t to = *topology.physical(receiver);
      if (direction(from, to) == direction(from, early) && time_to_mux(from, to) > time_to_mux(from, early)) {
        other = std::pair{sender, receiver};
      }
    }
  }
  ASSERT_TRUE(other.has_value());
  const auto [sender, receiver] = *other;
  const auto build = [&](PhaseHarness& h) {
    place_paired_items(h, true, true);
    auto plan = topology.paired_multicast(sender, std::vector<std::uint16_t>{receiver, std::uint16_t(receiver + 1)}, 64);
    ASSERT_TRUE(plan.has_value());
    ASSERT_TRUE(zur_exchange::patch_sender_address(plan->sender, kFastSource).has_value());
    h.place_row(*topology.physical(sender), plan->sender);
    h.fill(*topology.physical(sender), kFastSource, counting_words(128, 0x5500));
    h.place_row(*topology.physical(receiver), plan->receivers[0]);
    h.tile(*topology.physical(receiver)).exchange_csr[4] = 0x70000;
    h.place_row(*topology.physical(receiver + 1), plan->receivers[1]);
    h.tile(*topology.physical(receiver + 1)).exchange_csr[4] = 0x74000;
  };
  for (const FabricChoice choice : {FabricChoice::Fast, FabricChoice::Reference}) {
    PhaseHarness h;
    build(h);
    EXPECT_EQ(h.run_with(choice, nullptr), std::vector<Violation>{});
    EXPECT_EQ(h.read(early, 0x70000, 128), counting_words(128, 0x900));
    EXPECT_EQ(h.read(late, 0x74000, 128), counting_words(128, 0x900));
    EXPECT_EQ(h.read(*topology.physical(receiver), 0x70000, 128), counting_words(128, 0x5500));
    EXPECT_EQ(h.read(*topology.physical(receiver + 1), 0x74000, 128), counting_words(128, 0x5500));
  }
}

std::vector<testing::TileSnapshot> run_on(const testing::RandomPhase& phase, FabricChoice choice, int threads,
                                          std::vector<Violation>& violations, PhaseObservation& seen) {
  PhaseHarness h;
  phase.place(h);
  tbb::task_arena arena(threads);
  arena.execute([&] { violations = h.run_with(choice, &seen); });
  return testing::snapshot(h, testing::phase_memory_ranges(phase));
}

TEST(FabricFastEngine, AgreesWithTheReferenceEngineOnRandomPhasesAtAnyThreadCount) {
  for (std::uint64_t seed = 201; seed <= 206; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const testing::RandomPhase phase =
        testing::random_phase(seed, testing::RandomShape{.tiles = 32, .transfers = 40, .max_words = 200});
    std::vector<Violation> reference_violations, one_violations, four_violations;
    PhaseObservation reference_seen, one_seen, four_seen;
    const auto reference = run_on(phase, FabricChoice::Reference, 2, reference_violations, reference_seen);
    const auto one = run_on(phase, FabricChoice::Fast, 1, one_violations, one_seen);
    const auto four = run_on(phase, FabricChoice::Fast, 4, four_violations, four_seen);
    EXPECT_EQ(one_seen.engine, EngineKind::Fast) << one_seen.fallback_reason;
    EXPECT_EQ(reference_violations, std::vector<Violation>{});
    EXPECT_EQ(one_violations, reference_violations);
    EXPECT_EQ(four_violations, reference_violations);
    EXPECT_TRUE(one == reference);
    EXPECT_TRUE(four == one);
    EXPECT_EQ(one_seen.tiles, reference_seen.tiles);
    EXPECT_EQ(four_seen.tiles, one_seen.tiles);
  }
}

}  // namespace
}  // namespace zur_sim::device::fabric
