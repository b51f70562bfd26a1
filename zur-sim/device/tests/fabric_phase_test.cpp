// The reference engine on the transfer shapes the encoder builds: rows run
// from their templates (leading Sync 3) on real tiles, and words must land
// exactly as the rows time them. Template rows arm the receive pointer on the
// cycle the first word is written and end the mux selection on the cycle
// after the last capture, so a timing fault of one cycle shows up as a
// violation or a wrong word.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "zur-common/debug.hpp"
#include "zur-common/testing/logged_events.hpp"
#include "zur-exchange/nine_word_row.hpp"
#include "zur-exchange/row_patching.hpp"
#include "zur-exchange/topology.hpp"
#include "zur-sim/device/fabric/latency.hpp"
#include "zur-sim/device/tests/fabric_phase_fixture.hpp"

namespace zur_sim::device::fabric {
namespace {

using testing::counting_words;
using testing::PhaseHarness;

const zur_exchange::Topology& z600() {
  static const zur_exchange::Topology topology = zur_exchange::Topology::z600();
  return topology;
}

constexpr std::uint32_t kSource = 0x60000;

// A point-to-point transfer from physical 0x000 (logical 0) to 0x002 (logical 1).
void place_point_to_point(PhaseHarness& h, std::uint32_t count, std::uint32_t destination) {
  auto plan = z600().point_to_point(0, 1, count);
  ASSERT_TRUE(plan.has_value());
  ASSERT_TRUE(zur_exchange::patch_sender_address(plan->sender, kSource).has_value());
  auto receiver = zur_exchange::finalize_point_receiver(plan->receiver, 0x000);
  ASSERT_TRUE(receiver.has_value());
  h.place_row(0x000, plan->sender);
  h.place_row(0x002, *receiver);
  h.fill(0x000, kSource, counting_words(count, 0x1000));
  // Point-to-point rows keep pointer value 0 and put the destination in A4.
  h.tile(0x002).exchange_csr[4] = destination;
}

TEST(FabricPhase, PointToPointOneWord) {
  PhaseHarness h;
  place_point_to_point(h, 1, 0x70000);
  EXPECT_EQ(h.run(), std::vector<Violation>{});
  EXPECT_EQ(h.read(0x002, 0x70000, 1), counting_words(1, 0x1000));
  EXPECT_EQ(h.tile(0x002).exchange_csr[2], 0x70004u);
  EXPECT_EQ(h.returned_at(0x002), 171u);
  EXPECT_EQ(h.returned_at(0x000), 141u);
  EXPECT_EQ(h.tile(0x000).exchange_csr[8], kSource + 4);
  EXPECT_EQ(h.tile(0x002).supervisor().program_counter, testing::kReturnAddress);
  EXPECT_EQ(h.tile(0x000).supervisor().program_counter, testing::kReturnAddress);
  EXPECT_EQ(h.tile(0x002).debug.exchange[0], 0x70004u);
}

TEST(FabricPhase, LargestPairLandsEveryWordInOrder) {
  PhaseHarness h;
  place_point_to_point(h, 4148, 0x80000);
  EXPECT_EQ(h.run(), std::vector<Violation>{});
  EXPECT_EQ(h.read(0x002, 0x80000, 4148), counting_words(4148, 0x1000));
  EXPECT_EQ(h.tile(0x002).exchange_csr[2], 0x80000u + 4 * 4148);
}

TEST(FabricPhase, TenWordMulticastToTwoRows) {
  PhaseHarness h;
  auto plan = z600().multicast(0, std::vector<std::uint16_t>{1, 2}, 10, 0);
  ASSERT_TRUE(plan.has_value());
  ASSERT_TRUE(zur_exchange::patch_sender_address(plan->sender, kSource).has_value());
  h.place_row(0x000, plan->sender);
  const std::uint16_t receivers[] = {0x002, 0x040};
  const std::uint32_t destinations[] = {0x70000, 0x74000};
  for (int i = 0; i < 2; ++i) {
    auto row = plan->receivers[i];
    // The receive pointer (word 3 for short transfers) takes its real address.
    row[3] = (row[3] & ~0x7FFFFu) | (destinations[i] >> 2);
    h.place_row(receivers[i], row);
  }
  h.fill(0x000, kSource, counting_words(10, 7));
  EXPECT_EQ(h.run(), std::vector<Violation>{});
  for (int i = 0; i < 2; ++i) EXPECT_EQ(h.read(receivers[i], destinations[i], 10), counting_words(10, 7));
  // The last words land at 65 and 64; each row returns after its delay.
  EXPECT_EQ(h.returned_at(0x002), 71u);
  EXPECT_EQ(h.returned_at(0x040), 70u);
  EXPECT_EQ(h.returned_at(0x000), 41u);
}

TEST(FabricPhase, SendBaseRelocatesARepeatedRow) {
  // SEND address 0 and A7 at the repeat pointer B + 512 i: iteration i sends
  // payload words 128 i .. 128 i + 127 to the same destination.
  PhaseHarness h;
  place_point_to_point(h, 128, 0x70000);
  const std::uint32_t base = 0x64000;
  {
    auto plan = z600().point_to_point(0, 1, 128);
    ASSERT_TRUE(zur_exchange::patch_sender_address(plan->sender, 0).has_value());
    h.place_row(0x000, plan->sender);
  }
  h.fill(0x000, base, counting_words(3 * 128, 0x500));
  for (std::uint32_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    h.rewind();
    h.tile(0x000).exchange_csr[7] = base + 512 * i;
    EXPECT_EQ(h.run(), std::vector<Violation>{});
    const std::vector<std::uint32_t> all = counting_words(3 * 128, 0x500);
    EXPECT_EQ(h.read(0x002, 0x70000, 128), std::vector<std::uint32_t>(all.begin() + 128 * i, all.begin() + 128 * (i + 1)));
    EXPECT_EQ(h.tile(0x000).exchange_csr[8], base + 512 * (i + 1));
  }
}

// Logical 0 sends 64 paired items to logical 2 and 3 (physical 0x040 early,
// 0x042 late); `receivers` picks which of the two run their rows.
struct PairedCase {
  const char* name;
  bool early, late;
};

void place_paired(PhaseHarness& h, const PairedCase& c) {
  auto plan = z600().paired_multicast(0, std::vector<std::uint16_t>{2, 3}, 64);
  ASSERT_TRUE(plan.has_value());
  ASSERT_TRUE(zur_exchange::patch_sender_address(plan->sender, kSource).has_value());
  h.place_row(0x000, plan->sender);
  h.fill(0x000, kSource, counting_words(128, 0x900));
  if (c.early) {
    h.place_row(0x040, plan->receivers[0]);
    h.tile(0x040).exchange_csr[4] = 0x70000;
  }
  if (c.late) {
    h.place_row(0x042, plan->receivers[1]);
    h.tile(0x042).exchange_csr[4] = 0x74000;
  }
}

TEST(FabricPaired, ItemsReachEveryPairTileInFormat) {
  ASSERT_LT(time_to_mux(0x000, 0x040), time_to_mux(0x000, 0x042));
  for (const PairedCase& c : {PairedCase{"both", true, true}, PairedCase{"early alone", true, false},
                              PairedCase{"late selects by itself", false, true}}) {
    SCOPED_TRACE(c.name);
    PhaseHarness h;
    place_paired(h, c);
    EXPECT_EQ(h.run(), std::vector<Violation>{});
    if (c.early) {
      EXPECT_EQ(h.read(0x040, 0x70000, 128), counting_words(128, 0x900));
    }
    if (c.late) {
      EXPECT_EQ(h.read(0x042, 0x74000, 128), counting_words(128, 0x900));
    }
    EXPECT_EQ(h.tile(0x000).exchange_csr[8], kSource + 512);
  }
}

TEST(FabricPaired, ExplicitPairRegistersMustAgreeWithTheReceive) {
  struct Case {
    const char* name;
    std::uint16_t tile;
    std::size_t csr;
    std::uint32_t value;
    bool violation;
  };
  for (const Case& c : {Case{"early tile written as early", 0x040, 3, 1, false},
                        Case{"late tile written as late", 0x042, 3, 2, false},
                        Case{"late tile written as early", 0x042, 3, 1, true},
                        Case{"early tile written as late", 0x040, 3, 2, true},
                        Case{"sender's partner", 0x040, 1, 0x002, false},
                        Case{"another partner", 0x040, 1, 0x006, true}}) {
    SCOPED_TRACE(c.name);
    PhaseHarness h;
    place_paired(h, PairedCase{"both", true, true});
    h.tile(c.tile).exchange_csr[c.csr] = c.value;
    const std::vector<Violation> found = h.run();
    if (!c.violation) {
      EXPECT_EQ(found, std::vector<Violation>{});
      continue;
    }
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(found.front().tile, c.tile);
    EXPECT_EQ(found.front().kind, ViolationKind::Configuration);
    EXPECT_EQ(zur_driver::tile_exception_of_status(h.tile(c.tile).supervisor().status),
              zur_driver::TileException::InvalidExchangeConfiguration);
  }
}

TEST(FabricPaired, ItemsNobodyTakesAreCountedAndTheSenderCompletes) {
  PhaseHarness h;
  place_paired(h, PairedCase{"none", false, false});
  const std::vector<Violation> found = h.run();
  ASSERT_EQ(found.size(), 64u);
  for (const Violation& v : found) EXPECT_EQ(v.kind, ViolationKind::Uncaptured);
  EXPECT_EQ(h.tile(0x000).supervisor().state, 1u);
  EXPECT_EQ(h.tile(0x000).supervisor().program_counter, testing::kReturnAddress);
}

TEST(FabricPaired, CompanionSendingDuringThePairedSendClashes) {
  PhaseHarness h;
  place_paired(h, PairedCase{"both", true, true});
  // Physical 0x002 (the sender's partner) sends one word while the pair's
  // buses carry the items; nobody listens to it.
  const std::vector<std::uint32_t> row = {0x41800003, 0x40A00000 | 59, 0x78000000 | ((kSource / 4) << 3) | 1, 0x43A00000};
  h.place_row(0x002, row);
  const std::vector<Violation> found = h.run();
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found.front().tile, 0x002);
  EXPECT_EQ(found.front().kind, ViolationKind::BusClash);
  EXPECT_EQ(zur_driver::tile_exception_of_status(h.tile(0x002).supervisor().status), zur_driver::TileException::ExchangeError);
  EXPECT_EQ(h.tile(0x002).debug.receive_error, static_cast<std::uint32_t>(zur_driver::TileExchangeReceiveError::InstructionClash));
  EXPECT_EQ(h.read(0x040, 0x70000, 128), counting_words(128, 0x900));
}

// Tile code inside the phase: every tile presets A2 and A8 to 8, records
// both, runs its plan words and records both again. The sender's A8 and the
// receivers' A2 advance by the 16 words; the other registers keep their 8.
TEST(FabricPhase, RecordingRowSeesTheAddressRegistersAdvance) {
  auto plan = z600().multicast(0, std::vector<std::uint16_t>{1, 2}, 16, 0);
  ASSERT_TRUE(plan.has_value());
  ASSERT_TRUE(zur_exchange::patch_sender_address(plan->sender, 0x65000).has_value());
  const auto recording_row = [](zur_exchange::NineWordRow plan_row) {
    std::vector<std::uint32_t> row = {0x41800003, 0x19000008, 0x430080A2, 0x430080A8, 0x19170000,
                                      0x410000A2, 0x4F10F000, 0x410000A8, 0x4F10F001, 0x40A00000};
    // The plan words between the template's Sync 3 and its Return.
    for (std::size_t i = 1; i < plan_row.size() && plan_row[i] != 0x43A00000; ++i) row.push_back(plan_row[i]);
    row.insert(row.end(), {0x410000A2, 0x4F10F002, 0x410000A8, 0x4F10F003, 0x43A00000});
    return row;
  };
  PhaseHarness h;
  h.place_row(0x000, recording_row(plan->sender));
  h.fill(0x000, 0x65000, counting_words(256, 0x12340000));
  const std::uint16_t receivers[] = {0x002, 0x040};
  for (int i = 0; i < 2; ++i) {
    auto row = plan->receivers[i];
    row[3] = (row[3] & ~0x7FFFFu) | (0x60000 >> 2);
    h.place_row(receivers[i], recording_row(row));
  }
  EXPECT_EQ(h.run(), std::vector<Violation>{});
  EXPECT_EQ(h.read(0x000, 0x70000, 4), (std::vector<std::uint32_t>{8, 8, 8, 0x65040}));
  for (const std::uint16_t r : receivers) {
    EXPECT_EQ(h.read(r, 0x70000, 4), (std::vector<std::uint32_t>{8, 8, 0x60040, 8}));
    EXPECT_EQ(h.read(r, 0x60000, 16), counting_words(16, 0x12340000));
  }
}

}  // namespace
}  // namespace zur_sim::device::fabric

namespace zur_sim::device::fabric {
namespace {

using zur_driver::TileException;
using zur_driver::TileExchangeReceiveError;

constexpr std::uint32_t word_at(std::uint32_t index) { return testing::kRowAddress + 4 * index; }

struct ViolationCase {
  const char* name;
  std::function<void(PhaseHarness&)> build;
  std::uint16_t tile;
  ViolationKind kind;
  std::uint32_t phase_cycle;
  std::uint32_t program_counter;
  TileException exception;
  TileExchangeReceiveError receive_error;
};

// The one-word pair 0x000 -> 0x002 with one receiver word replaced.
std::function<void(PhaseHarness&)> pair_with_receiver_word(std::uint32_t index, std::uint32_t word,
                                                           std::uint32_t destination = 0x70000) {
  return [=](PhaseHarness& h) {
    place_point_to_point(h, 1, destination);
    h.tile(0x002).memory.store32(word_at(index), word);
  };
}

TEST(FabricPhaseViolations, EachStopsTheTileWithItsExceptionAndReceiveError) {
  const std::vector<ViolationCase> cases = {
      {"teardown of a raw long template in row 1 captures nothing",
       [](PhaseHarness& h) {
         auto plan = z600().point_to_point(0, 2, 60);
         ASSERT_TRUE(plan.has_value());
         ASSERT_TRUE(zur_exchange::patch_sender_address(plan->sender, kSource).has_value());
         h.place_row(0x000, plan->sender);
         h.place_row(0x040, *zur_exchange::finalize_point_receiver(plan->receiver, 0x000));
         h.tile(0x040).exchange_csr[4] = 0x70000;
       },
       0x040, ViolationKind::MuxCapture, 173, word_at(3), TileException::ExchangeError,
       TileExchangeReceiveError::Configuration},
      {"pointer never armed", pair_with_receiver_word(3, 0x40A00000 | 50), 0x002, ViolationKind::ReceiveWrite, 165,
       word_at(4), TileException::ExchangeError, TileExchangeReceiveError::Configuration},
      {"receive write beyond SRAM", pair_with_receiver_word(0, 0x41800003, 0xE8000), 0x002, ViolationKind::Address, 165,
       word_at(4), TileException::ExchangeError, TileExchangeReceiveError::Address},
      {"receive write into the executing row's element", pair_with_receiver_word(0, 0x41800003, 0x4C000), 0x002,
       ViolationKind::ExecutingElement, 165, word_at(4), TileException::ExchangeError,
       TileExchangeReceiveError::InstructionFetchClash},
      {"mux value that names no tile", pair_with_receiver_word(1, 0x641C0610), 0x002, ViolationKind::Configuration, 113,
       word_at(2), TileException::InvalidExchangeConfiguration, TileExchangeReceiveError::Configuration},
      {"self-receive writes the word its send reads",
       [](PhaseHarness& h) {
         // Tile 0x000 receives its own stream (latency -29): the mux selecting
         // from cycle 10 takes word 28 first and writes it 52 cycles later,
         // when the send reads word 52, so a destination 52 words on races.
         const std::vector<std::uint32_t> row = {
             0x41800003,
             0x60000000 | ((kSource + 4 * 52) >> 2),           // pointer, acts at 1
             0x64000000 | (8 << 14),                            // source 0x000, acts at 10
             0x78000000 | (27 << 21) | ((kSource / 4) << 3) | 1,  // 28 words from 10
             0x70100000 | (28 << 21) | 0x640,                   // 29 more; teardown at 39
             0x40A00000 | 23,
             0x43A00000};
         h.place_row(0x000, row);
         h.fill(0x000, kSource, counting_words(64, 0));
       },
       0x000, ViolationKind::Race, 62, word_at(4), TileException::MemoryConflict, TileExchangeReceiveError::DataBreak},
      {"Return with a word in flight", pair_with_receiver_word(3, 0x43A00000), 0x002,
       ViolationKind::ReturnWhileReceiving, 114, word_at(3), TileException::ExchangeError,
       TileExchangeReceiveError::Configuration},
  };
  for (const ViolationCase& c : cases) {
    SCOPED_TRACE(c.name);
    PhaseHarness h;
    c.build(h);
    const std::vector<Violation> found = h.run();
    ASSERT_FALSE(found.empty());
    const Violation& v = found.front();
    EXPECT_EQ(v.tile, c.tile);
    EXPECT_EQ(v.kind, c.kind);
    EXPECT_EQ(v.phase_cycle, c.phase_cycle);
    EXPECT_EQ(v.program_counter, c.program_counter);
    Tile& t = h.tile(c.tile);
    EXPECT_EQ(t.supervisor().state, 2u);
    EXPECT_EQ(t.supervisor().program_counter, c.program_counter);
    EXPECT_EQ(zur_driver::tile_exception_of_status(t.supervisor().status), c.exception);
    EXPECT_EQ(t.debug.receive_error, static_cast<std::uint32_t>(c.receive_error));
    // Debug words 10 and 11 mirror A2 and A8.
    EXPECT_EQ(t.debug.exchange[0], t.exchange_csr[2]);
    EXPECT_EQ(t.debug.exchange[1], t.exchange_csr[8]);
    ASSERT_EQ(t.new_faults.size(), 1u);
    EXPECT_EQ(t.new_faults[0].exception, c.exception);
  }
}

TEST(FabricPhaseViolations, UncapturedWordsAreCountedWithoutAStop) {
  PhaseHarness h;
  auto plan = z600().point_to_point(0, 1, 3);
  ASSERT_TRUE(plan.has_value());
  ASSERT_TRUE(zur_exchange::patch_sender_address(plan->sender, kSource).has_value());
  h.place_row(0x000, plan->sender);
  std::vector<Violation> found;
  const auto events = zur_common::testing::logged_events("warn", [&] { found = h.run(); });
  EXPECT_EQ(std::ranges::count_if(events, [](const std::string& e) { return e.find("exchange word not captured") != std::string::npos; }), 3);
  ASSERT_EQ(found.size(), 3u);
  for (std::uint32_t k = 0; k < 3; ++k) {
    EXPECT_EQ(found[k].kind, ViolationKind::Uncaptured);
    EXPECT_EQ(found[k].phase_cycle, 140u + k);
    EXPECT_EQ(found[k].program_counter, word_at(2));
  }
  EXPECT_EQ(h.tile(0x000).supervisor().state, 1u);
  EXPECT_EQ(h.returned_at(0x000), 143u);
  EXPECT_TRUE(h.tile(0x000).new_faults.empty());
}

}  // namespace
}  // namespace zur_sim::device::fabric
