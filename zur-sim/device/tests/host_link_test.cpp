// The host link end to end: hand-built host-phase packages loaded onto an
// executing device and driven by the driver's host session, which learns the
// results only from its attached pages.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "zur-driver/host_session.hpp"
#include "zur-sim/device/tests/executing_fixture.hpp"
#include "zur-sim/device/tests/host_fixture.hpp"

namespace zur_sim::device::testing {
namespace {

using zur_driver::HostSession;
using zur_driver::TileException;

// Tile 5 moves 3,000 bytes each way through window 0 (host address 0x1000)
// and issues the requests of its column (itself and tile 7); tile 7 moves
// 1,000 bytes through window 1 (0x2000). With enough tiles, tile 1400 (row
// 21) moves 512 bytes through window 2, requested by tile 56 (1400 & 0x3D).
// Every tile copies what arrived to 0x61000 and sends that back.
struct Scenario {
  std::uint32_t tiles = 64;
  std::vector<std::uint16_t> column5_targets{5, 7};
  std::optional<std::uint16_t> tile7_header_tile{};
  std::uint32_t tile7_aperture = kStaging;
  std::uint32_t tile7_input = 1000;
  // Every tile stops at a checkpoint between its input and output phases.
  bool checkpoint_after_input = false;

  struct Mover {
    std::uint16_t tile;
    std::uint32_t host_address, length, buffer_offset;
  };
  std::vector<Mover> movers() const {
    std::vector<Mover> m{{5, 0x1000, 3000, 0}, {7, 0x2000, tile7_input, 3000}};
    if (tiles > 1400) m.push_back({1400, 0x3000, 512, 3000 + tile7_input});
    return m;
  }
  std::uint32_t bytes() const {
    std::uint32_t n = 0;
    for (const auto& m : movers()) n += m.length;
    return n;
  }

  TilePhase phase(std::uint16_t t, bool to_host) const {
    TilePhase p;
    for (const auto& m : movers()) {
      if (m.tile != t) continue;
      p.chunk = HostChunk{to_host, to_host ? 0x61000u : 0x60000u, m.host_address, m.length};
      if (t == 7) {
        p.chunk->header_tile = tile7_header_tile;
        if (!to_host) p.chunk->aperture = tile7_aperture;
      }
    }
    if (t == 5) p.request_targets = column5_targets;
    if (t == 56 && tiles > 1400) p.request_targets = {1400};
    return p;
  }

  zur_package::Application package() const {
    return hand_package(tiles, [&](std::uint32_t t) {
      HostProgramBuilder b(static_cast<std::uint16_t>(t));
      b.phase(phase(static_cast<std::uint16_t>(t), false));
      if (checkpoint_after_input) b.word(0x41801000);
      for (const auto& m : movers()) {
        if (m.tile == t) b.copy_words(0x61000, 0x60000, m.length / 4);
      }
      b.phase(phase(static_cast<std::uint16_t>(t), true));
      return b.finish();
    });
  }

  // "run" with one input and one output phase: 2 x 2 - 1 marks.
  zur_package::HostExchange exchange() const {
    zur_package::HostCall run{.name = "run", .command = 1, .mark_count = 3};
    std::uint64_t window = 0;
    for (const auto& m : movers()) {
      run.inputs.push_back(page1_slice(window, m.buffer_offset, m.length));
      run.outputs.push_back(page1_slice(window, m.buffer_offset, m.length));
      window += 4096;
    }
    run.input_batch_ends = {static_cast<std::uint32_t>(run.inputs.size())};
    run.output_batch_ends = {static_cast<std::uint32_t>(run.outputs.size())};
    return host_exchange(static_cast<std::uint32_t>(movers().size()), {run});
  }
};

std::vector<std::uint8_t> pattern(std::uint32_t n) {
  std::vector<std::uint8_t> out(n);
  for (std::uint32_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + i / 251 + 3);
  return out;
}

class HostLink : public ExecutingDeviceTest {};

TEST_F(HostLink, RunCallReturnsTheInputBytesThroughTheHostSession) {
  const Scenario s;
  zur_driver::Device device = ready();
  auto loaded = load(device, s.package());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  auto session = HostSession::create(device, s.exchange());
  ASSERT_TRUE(session.has_value());
  ASSERT_TRUE(session->start().has_value());
  EXPECT_EQ(acknowledgements_written(), 1u);

  const auto input = pattern(s.bytes());
  auto call = session->invoke_streaming_deferred("run", input);
  ASSERT_TRUE(call.has_value()) << call.error().message();
  // Three marks; the output phase waits at its second barrier for finish's fourth.
  EXPECT_EQ(acknowledgements_written(), 4u);
  EXPECT_EQ(states(device, s.tiles), std::vector<std::uint32_t>(s.tiles, 1));
  // The 3,000-byte chunk (packets of 1,024, 1,024, 896 and 56 bytes) reached
  // its destination through the staging buffer.
  const auto landed = sim->sram_bytes(5, 0x60000, 3000);
  EXPECT_TRUE(std::equal(landed.begin(), landed.end(), input.begin()));

  auto output = session->finish(*call);
  ASSERT_TRUE(output.has_value()) << output.error().message();
  EXPECT_EQ(acknowledgements_written(), 5u);
  // Tile 7's 1,000 bytes went back as packets of 256 x 3, 192 and 40 bytes.
  EXPECT_EQ(*output, input);
  EXPECT_EQ(states(device, s.tiles), std::vector<std::uint32_t>(s.tiles, 0));
  EXPECT_TRUE(sim->faults().empty());
  EXPECT_TRUE(sim->violations().empty());
}

TEST_F(HostLink, InitializeWithTwoWeightPhasesTakesFourAcknowledgements) {
  // Two weight phases of tile 5, 512 bytes each, copied to 0x60000 and 0x60200.
  auto app = hand_package(64, [](std::uint32_t t) {
    HostProgramBuilder b(static_cast<std::uint16_t>(t));
    for (std::uint32_t k = 0; k < 2; ++k) {
      TilePhase p;
      if (t == 5) p = {HostChunk{false, 0x60000 + 0x200 * k, 0x1000 + 0x200 * k, 512}, {5}};
      b.phase(p);
    }
    return b.finish();
  });
  zur_package::HostCall init{.name = "initialize", .command = 0, .mark_count = 4};
  init.inputs = {page1_slice(0, 0, 512), page1_slice(512, 512, 512)};
  init.input_batch_ends = {1, 2};
  zur_driver::Device device = ready();
  ASSERT_TRUE(load(device, app).has_value());
  auto session = HostSession::create(device, host_exchange(1, {init}));
  ASSERT_TRUE(session.has_value());
  ASSERT_TRUE(session->start().has_value());
  const auto input = pattern(1024);
  auto call = session->invoke_streaming_deferred("initialize", input);
  ASSERT_TRUE(call.has_value()) << call.error().message();
  ASSERT_TRUE(session->collect(*call).has_value());
  EXPECT_EQ(acknowledgements_written(), 1u + 4u);
  EXPECT_EQ(states(device, 64), std::vector<std::uint32_t>(64, 0));
  EXPECT_EQ(sim->sram_bytes(5, 0x60000, 1024), input);
  EXPECT_TRUE(sim->faults().empty());
  EXPECT_TRUE(sim->violations().empty());
}

TEST_F(HostLink, MalformedHostTrafficStopsTheTileWithAFault) {
  struct Case {
    std::string name;
    Scenario scenario;
    TileFault fault;  // the reason is not compared
  };
  Scenario wrong_mask, foreign, overflow;
  wrong_mask.column5_targets = {5};
  foreign.tile7_header_tile = 6;
  // One block packet of 64 bytes from 0x53FE0 runs past 0x53FFF.
  overflow.tile7_aperture = 0x53FE0;
  overflow.tile7_input = 64;
  const std::vector<Case> cases{
      {"request mask without tile 7", wrong_mask, {5, TileException::InvalidInstruction, 0, ""}},
      {"header of tile 6 sent by tile 7", foreign, {7, TileException::InvalidInstruction, 0, ""}},
      {"packet past the aperture", overflow, {7, TileException::InvalidMemoryAddress, 0, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    zur_driver::Device device = ready();
    ASSERT_TRUE(load(device, c.scenario.package()).has_value());
    auto session = HostSession::create(device, c.scenario.exchange());
    ASSERT_TRUE(session.has_value());
    ASSERT_TRUE(session->start().has_value());
    auto call = session->invoke_streaming_deferred("run", pattern(c.scenario.bytes()));
    ASSERT_FALSE(call.has_value());
    const auto faults = sim->faults();
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_EQ(faults[0].tile, c.fault.tile);
    EXPECT_EQ(faults[0].exception, c.fault.exception);
    EXPECT_EQ(*device.tile_context_state(c.fault.tile, 0), 2u);
    EXPECT_EQ(*device.read_tile_program_counter(c.fault.tile, 0), faults[0].program_counter);
  }
}

TEST_F(HostLink, AcknowledgementsWaitForTheTilesAndSessionsWithoutHostPhasesRun) {
  {
    SCOPED_TRACE("an acknowledgement written before the tiles arrive is taken when they do");
    Scenario s;
    zur_driver::Device device = ready();
    // Every tile stops at a checkpoint before its first host phase.
    auto app = hand_package(s.tiles, [&](std::uint32_t t) {
      HostProgramBuilder b(static_cast<std::uint16_t>(t));
      b.word(0x41801000).phase(s.phase(static_cast<std::uint16_t>(t), false));
      return b.finish();
    });
    ASSERT_TRUE(load(device, app).has_value());
    auto session = HostSession::create(device, s.exchange());
    ASSERT_TRUE(session.has_value());
    // The start's acknowledgement stays pending: nobody is at the session barrier.
    EXPECT_FALSE(session->start().has_value());
    EXPECT_EQ(sim->register_value(zur_driver::REG_HSP_ACK), 1u);
    for (std::uint16_t t = 0; t < s.tiles; ++t) {
      ASSERT_TRUE(device.write_tile_word_from_stopped_context(t, 0, kCodeAddress, 0x19E00000).has_value());
      ASSERT_TRUE(device.clear_tile_exception(t, 0).has_value());
      // The released tile runs on the device's own threads.
      sim->settle();
      EXPECT_EQ(sim->register_value(zur_driver::REG_HSP_ACK), t + 1u == s.tiles ? 0u : 1u) << t;
    }
    EXPECT_EQ(states(device, s.tiles), std::vector<std::uint32_t>(s.tiles, 1));
  }
  {
    SCOPED_TRACE("without host phases the tiles complete and a session with pages still starts");
    SetUp();
    zur_driver::Device device = ready();
    ASSERT_TRUE(load(device, hand_package(64, [](std::uint32_t) {
                  TileProgram p;
                  p.code.complete();
                  return p;
                })).has_value());
    EXPECT_EQ(states(device, 64), std::vector<std::uint32_t>(64, 0));
    auto session = HostSession::create(device, host_exchange(1, {}));
    ASSERT_TRUE(session.has_value());
    ASSERT_TRUE(session->start().has_value());
    EXPECT_EQ(sim->register_value(zur_driver::REG_HSP_ACK), 0u);
    EXPECT_TRUE(sim->violations().empty());
  }
}

TEST_F(HostLink, CheckpointsInsideARunCallResumeAndTheFinalAcknowledgementCompletes) {
  Scenario s;
  s.checkpoint_after_input = true;
  zur_driver::Device device = ready();
  ASSERT_TRUE(load(device, s.package()).has_value());
  auto session = HostSession::create(device, s.exchange());
  ASSERT_TRUE(session.has_value());
  ASSERT_TRUE(session->start().has_value());
  std::uint32_t resumed = 0;
  // The checkpoint runner's service: resume every tile stopped at a checkpoint.
  auto service = [&](const zur_driver::Device& d) -> std::expected<void, zur_driver::DriverError> {
    for (std::uint16_t t = 0; t < s.tiles; ++t) {
      if (*d.tile_context_state(t, 0) != 2) continue;
      auto pc = d.read_tile_program_counter(t, 0);
      if (!pc) return std::unexpected(pc.error());
      if (auto w = d.write_tile_word_from_stopped_context(t, 0, *pc, 0x19E00000); !w) return w;
      if (auto c = d.clear_tile_exception(t, 0); !c) return c;
      ++resumed;
    }
    return {};
  };
  const auto input = pattern(s.bytes());
  auto call = session->invoke_streaming_deferred_with_poll("run", input, service);
  ASSERT_TRUE(call.has_value()) << call.error().message();
  EXPECT_EQ(resumed, s.tiles);
  auto output = session->collect(*call);
  ASSERT_TRUE(output.has_value());
  EXPECT_EQ(*output, input);
  EXPECT_EQ(states(device, s.tiles), std::vector<std::uint32_t>(s.tiles, 1));
  // The runner's final acknowledgement after the call, which the tiles take on
  // the device's own threads.
  ASSERT_TRUE(device.write_sync_mark(zur_driver::REG_HSP_ACK, 1).has_value());
  sim->settle();
  EXPECT_EQ(states(device, s.tiles), std::vector<std::uint32_t>(s.tiles, 0));
  EXPECT_TRUE(sim->faults().empty());
}

TEST_F(HostLink, ExchangeBarrierMeetingAHostBarrierStopsTheExchangeTiles) {
  zur_driver::Device device = ready();
  auto app = hand_package(64, [](std::uint32_t t) {
    TileProgram p;
    p.code.word(t == 0 ? 0x41800003 : t == 1 ? 0x41800007 : 0x41800001).complete();
    return p;
  });
  ASSERT_TRUE(load(device, app).has_value());
  const auto faults = sim->faults();
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_EQ(faults[0].tile, 0u);
  EXPECT_EQ(faults[0].exception, TileException::InvalidInstruction);
  EXPECT_EQ(faults[0].program_counter, kCodeAddress);
}

// Everything a run leaves behind that could depend on the thread count.
struct RunRecord {
  std::vector<std::uint8_t> output;
  std::vector<std::vector<std::uint8_t>> sram;
  std::vector<std::uint64_t> cycles;
  std::vector<TileFault> faults;
  std::vector<AccessEvent> log;
};

// The device takes a mark or an acknowledgement on its own threads, so the
// value the host reads back right after writing one races with them, as on
// hardware; every other access and value must not.
std::vector<AccessEvent> without_read_back_values(std::vector<AccessEvent> log) {
  for (std::size_t i = 1; i < log.size(); ++i) {
    const AccessEvent& write = log[i - 1];
    AccessEvent& read = log[i];
    const bool hsp = read.target == zur_driver::REG_HSP_ACK || read.target == zur_driver::REG_HSP_MARK;
    if (hsp && read.kind == AccessEvent::Kind::Read && write.kind == AccessEvent::Kind::Write &&
        write.target == read.target) {
      read.value = 0;
    }
  }
  return log;
}

TEST_F(HostLink, FullDeviceHostRunIsTheSameForAnyThreadCount) {
  Scenario s;
  s.tiles = 1472;
  const auto app = s.package();
  const auto input = pattern(s.bytes());
  auto run = [&](const std::string& path) {
    SetUp();
    RunRecord r;
    zur_driver::Device device = ready(path);
    EXPECT_TRUE(load(device, app).has_value());
    auto session = HostSession::create(device, s.exchange());
    EXPECT_TRUE(session.has_value() && session->start().has_value());
    auto call = session->invoke_streaming_deferred("run", input);
    EXPECT_TRUE(call.has_value());
    r.output = call ? session->finish(*call).value_or(std::vector<std::uint8_t>{}) : std::vector<std::uint8_t>{};
    for (std::uint16_t t = 0; t < s.tiles; ++t) {
      r.sram.push_back(sim->sram_bytes(t, 0x50000, 0x4000));
      auto data = sim->sram_bytes(t, 0x60000, 0x2000);
      r.sram.back().insert(r.sram.back().end(), data.begin(), data.end());
      r.cycles.push_back(sim->tile_cycles(t));
    }
    r.faults = sim->faults();
    r.log = without_read_back_values(sim->access_log());
    return r;
  };
  const RunRecord one = run("sim:z600,threads=1");
  const RunRecord many = run("sim:z600");
  EXPECT_EQ(one.output, input);
  EXPECT_TRUE(one.faults.empty());
  EXPECT_EQ(one.output, many.output);
  EXPECT_TRUE(one.sram == many.sram);
  EXPECT_EQ(one.cycles, many.cycles);
  EXPECT_EQ(one.faults, many.faults);
  EXPECT_TRUE(one.log == many.log);
}

TEST_F(HostLink, WatchdogThreadReadsConsistentStateDuringAHostCall) {
  const Scenario s;
  zur_driver::Device device = ready();
  ASSERT_TRUE(load(device, s.package()).has_value());
  auto session = HostSession::create(device, s.exchange());
  ASSERT_TRUE(session.has_value());
  ASSERT_TRUE(session->start().has_value());
  const auto input = pattern(s.bytes());
  const std::uint32_t first_word = input[0] | input[1] << 8 | input[2] << 16 | std::uint32_t{input[3]} << 24;
  std::atomic<bool> stop{false};
  std::atomic<std::uint32_t> reads{0}, inconsistent{0};
  std::thread watchdog([&] {
    while (!stop.load()) {
      const auto state = device.tile_context_state(5, 0);
      const std::uint32_t copied = sim->sram_word(5, 0x61000);
      const TileContext context = sim->context(7, 0);
      if (!state || *state > 1 || (copied != 0 && copied != first_word) || context.state > 1) ++inconsistent;
      ++reads;
    }
  });
  // The watchdog is reading before the call begins, and keeps reading through it.
  while (reads.load() == 0) std::this_thread::yield();
  auto call = session->invoke_streaming_deferred("run", input);
  auto output = call ? session->finish(*call) : std::unexpected(call.error());
  stop = true;
  watchdog.join();
  ASSERT_TRUE(output.has_value()) << output.error().message();
  EXPECT_EQ(*output, input);
  EXPECT_EQ(inconsistent.load(), 0u);
}

}  // namespace
}  // namespace zur_sim::device::testing
