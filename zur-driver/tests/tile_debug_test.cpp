/*
 * Drives the tile debug calls of Device against a simulated device and checks what the caller gets
 * back as well as what the tile went through. A test places contexts in the simulator, makes the
 * call, then compares the recorded register writes and the context the simulator holds afterwards.
 * The write traces pin down when a context is stopped and released and in which order an
 * instruction is issued. Other cases cover argument limits, timeouts, failed instructions and two
 * threads using one device.
 */
#include <thread>

#include "zur-driver/tests/sim_fixture.hpp"

namespace zur_driver::testing {
namespace {

using zur_sim::device::ExecutedInstruction;
using zur_sim::device::TileContext;

// A tile's debug block spans 0x40 bytes, so tile 7 word 1 is 0x30000 + 0x1C0 + 4 = 0x301C4. The
// driver computes the same offset on its own in word_offset, so a change of layout has to be made
// in both places.
std::uint32_t block(std::uint32_t tile, std::uint32_t word) { return 0x30000 + tile * 0x40 + word * 4; }

class TileDebug : public SimDeviceTest {
 protected:
  void SetUp() override {
    SimDeviceTest::SetUp();
    device.emplace(ready_device());
  }
  // Registers hold 0x100 to 0x10F, so a value read from the wrong register or not put back shows
  // up. Status 0xD0 decodes as (0xD0 >> 4) & 0xF = 13, ExchangeError.
  TileContext context(std::uint32_t state) {
    TileContext c;
    c.state = state;
    c.program_counter = 0x5C040;
    c.status = 0xD0;  // ExchangeError
    for (std::uint32_t r = 0; r < 16; ++r) c.m[r] = 0x100 + r;
    return c;
  }
  std::vector<Event> writes_to(std::uint32_t tile, std::uint32_t word) {
    std::vector<Event> out;
    for (const auto& e : register_events(Kind::Write)) {
      if (e.target == block(tile, word)) out.push_back(e);
    }
    return out;
  }
  std::optional<Device> device;
};

TEST_F(TileDebug, RunningContextIsStoppedReadAndReleasedWithM0Restored) {
  // State 1 is a running context. The driver has to set bit 2 of the stop requests for context 2,
  // hence the value 4 in the writes checked below.
  sim->set_context(7, 2, context(1));
  auto status = device->read_tile_context_status(7, 2);
  ASSERT_TRUE(status.has_value()) << status.error().message();
  EXPECT_EQ(*status, 0xD0u);
  EXPECT_EQ(tile_exception_of_status(*status), TileException::ExchangeError);
  EXPECT_EQ(fmt::format("{}", tile_exception_of_status(*status)), "TEXCPT_EXERR");
  // Stop requested and withdrawn (word 1 twice), released once (word 6).
  EXPECT_EQ(writes_to(7, 1), (std::vector<Event>{{Kind::Write, block(7, 1), 4}, {Kind::Write, block(7, 1), 0}}));
  EXPECT_EQ(writes_to(7, 6), (std::vector<Event>{{Kind::Write, block(7, 6), 4}}));
  EXPECT_EQ(sim->context(7, 2).m[0], 0x100u);
  EXPECT_EQ(sim->context(7, 2).state, 1u);
  // The release clears the exception.
  EXPECT_EQ(sim->context(7, 2).status, 0u);

  // Each instruction writes word 9 (6), word 4 (the context), word 3 (the instruction) in that order.
  std::vector<Event> instruction_writes;
  for (const auto& e : register_events(Kind::Write)) {
    if (e.target == block(7, 9) || e.target == block(7, 4) || e.target == block(7, 3)) instruction_writes.push_back(e);
  }
  // Save M0 through the data word, load the status into M0, copy it out, then load the saved M0
  // back.
  const std::uint32_t instructions[] = {0x43008070, 0x41000001, 0x43008070, 0x41000070};
  // Four instructions with three writes each give 12; the assertion also keeps the indexing up to
  // 3 * 3 + 2 = 11 in bounds.
  ASSERT_EQ(instruction_writes.size(), 12u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(instruction_writes[3 * i], (Event{Kind::Write, block(7, 9), 6}));
    EXPECT_EQ(instruction_writes[3 * i + 1], (Event{Kind::Write, block(7, 4), 2}));
    EXPECT_EQ(instruction_writes[3 * i + 2], (Event{Kind::Write, block(7, 3), instructions[i]}));
  }
  expect_clean();
}

TEST_F(TileDebug, StoppedContextIsUsedAsItIsAndStaysStopped) {
  // State 2 has the upper bit of the pair set, which the driver takes as stopped, so it neither
  // requests a stop nor releases.
  sim->set_context(3, 0, context(2));
  sim->set_stop_requests(3, 1);
  EXPECT_EQ(device->read_tile_program_counter(3, 0), 0x5C040u);
  EXPECT_EQ(device->read_tile_m_register(3, 0, 9), 0x109u);
  ASSERT_TRUE(device->write_tile_word_from_stopped_context(3, 0, 0x60000, 0xCAFEF00D).has_value());
  EXPECT_EQ(sim->sram_word(3, 0x60000), 0xCAFEF00Du);
  EXPECT_EQ(device->read_tile_word(3, 0x60000), 0xCAFEF00Du);
  EXPECT_EQ(sim->context(3, 0).m[0], 0x100u);
  EXPECT_EQ(sim->context(3, 0).m[1], 0x101u);
  EXPECT_EQ(sim->context(3, 0).state, 2u);
  EXPECT_TRUE(writes_to(3, 1).empty());
  EXPECT_TRUE(writes_to(3, 6).empty());
  // A stop request that was already set stays set and the context is not released.
  sim->set_context(3, 4, context(1));
  // Bit 4 is already set while context 4 still counts as running, so the driver writes the request
  // again (16) and later writes back the saved value, 16 as well.
  sim->set_stop_requests(3, 1u << 4);
  ASSERT_TRUE(device->read_tile_program_counter(3, 4).has_value());
  EXPECT_EQ(writes_to(3, 1).back().value, 1u << 4);
  EXPECT_TRUE(writes_to(3, 6).empty());
  // An explicit release lets the stopped context 0 run again, so its state goes from 2 to 1.
  ASSERT_TRUE(device->clear_tile_exception(3, 0).has_value());
  EXPECT_EQ(sim->context(3, 0).state, 1u);
  expect_clean();
}

TEST_F(TileDebug, WorkerReadsStopOnlyRunningContexts) {
  for (std::uint32_t i = 0; i < 4; ++i) sim->set_sram_word(9, 0xE7FF0 + 4 * i, 0x11 * (i + 1));
  // State 0 is an inactive context; its registers are borrowed without a stop but still have to
  // come back unchanged.
  sim->set_context(9, 1, context(0));
  auto words = device->read_tile_words_from_inactive_context(9, 1, 0xE7FF0, 4);
  ASSERT_TRUE(words.has_value()) << words.error().message();
  EXPECT_EQ(*words, (std::vector<std::uint32_t>{0x11, 0x22, 0x33, 0x44}));
  EXPECT_TRUE(writes_to(9, 1).empty());
  EXPECT_EQ(sim->context(9, 1).m[0], 0x100u);
  EXPECT_EQ(sim->context(9, 1).m[1], 0x101u);
  // Two saves, three instructions per word, two restores.
  EXPECT_EQ(sim->executed_instructions().size(), 2 + 3 * 4 + 2u);

  sim->set_context(9, 2, context(1));
  // The addresses are given in descending order, and the results must follow the list, not memory.
  std::vector<std::uint32_t> addresses{0xE7FFC, 0xE7FF0};
  EXPECT_EQ(device->read_tile_words_at_addresses_from_inactive_context(9, 2, addresses),
            (std::vector<std::uint32_t>{0x44, 0x11}));
  EXPECT_EQ(writes_to(9, 1).size(), 2u);
  EXPECT_EQ(writes_to(9, 6).size(), 1u);
  EXPECT_EQ(sim->context(9, 2).state, 1u);

  // A count of zero passes the range check and yields an empty vector rather than an error.
  auto none = device->read_tile_words_from_inactive_context(9, 1, 0x4C000, 0);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  expect_clean();
}

TEST_F(TileDebug, RangeErrorsAreRaisedBeforeTheTileIsTouched) {
  using Op = std::function<std::expected<void, DriverError>(const Device&)>;
  auto drop = [](auto r) -> std::expected<void, DriverError> {
    if (!r) return std::unexpected(r.error());
    return {};
  };
  std::vector<std::uint32_t> bad_list{0x4C000, 0x4BFFC};
  struct Case {
    const char* name;
    Op op;
    const char* message;
  };
  // Where two arguments are bad, the message shows which check comes first: tile 5120 with context
  // 7 reports the context. Offsets follow from the tile, 0x30000 + 5120 * 0x40 = 0x80000, plus
  // four times the word.
  const Case cases[] = {
      {"status tile", [&](const Device& d) { return drop(d.read_tile_context_status(5120, 0)); },
       "configuration offset 0x80004"},
      {"status context", [&](const Device& d) { return drop(d.read_tile_context_status(5120, 7)); },
       "tile context out of range"},
      {"clear context", [&](const Device& d) { return d.clear_tile_exception(5120, 7); }, "tile context out of range"},
      {"clear tile", [&](const Device& d) { return d.clear_tile_exception(5120, 0); }, "configuration offset 0x80018"},
      {"pc context", [&](const Device& d) { return drop(d.read_tile_program_counter(0, 7)); },
       "tile context out of range"},
      {"m context", [&](const Device& d) { return drop(d.read_tile_m_register(5120, 9, 0)); },
       "tile context out of range"},
      {"write context", [&](const Device& d) { return d.write_tile_word_from_stopped_context(0, 7, 0x4C000, 0); },
       "tile context out of range"},
      {"state tile", [&](const Device& d) { return drop(d.tile_context_state(5120, 0)); }, "configuration offset 0x80000"},
      {"exchange tile", [&](const Device& d) { return drop(d.tile_exchange_state(5120)); },
       "configuration offset 0x80028"},
      {"low word", [&](const Device& d) { return drop(d.read_tile_word(0, 0x4BFFC)); },
       "invalid tile memory address 0x4bffc"},
      {"high word", [&](const Device& d) { return drop(d.read_tile_word(0, 0xE8000)); },
       "invalid tile memory address 0xe8000"},
      {"write address", [&](const Device& d) { return d.write_tile_word_from_stopped_context(0, 0, 0xE8000, 0); },
       "tile memory write address is invalid"},
      {"supervisor list", [&](const Device& d) { return drop(d.read_tile_words_from_inactive_context(0, 0, 0x4C000, 1)); },
       "inactive SRAM diagnostic requires a worker context"},
      {"size", [&](const Device& d) { return drop(d.read_tile_words_from_inactive_context(0, 1, 0x4C000, 0x40000000)); },
       "tile diagnostic size overflow"},
      {"wrap", [&](const Device& d) { return drop(d.read_tile_words_from_inactive_context(0, 1, 0xFFFFFFF0, 8)); },
       "tile diagnostic range overflow"},
      {"range", [&](const Device& d) { return drop(d.read_tile_words_from_inactive_context(0, 1, 0xE7FF8, 3)); },
       "invalid tile memory range 0xe7ff8..0xe8004"},
      {"list", [&](const Device& d) { return drop(d.read_tile_words_at_addresses_from_inactive_context(0, 1, bad_list)); },
       "invalid tile memory address in diagnostic read"},
  };
  for (const auto& c : cases) {
    auto r = c.op(*device);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), DriverError::invalid(c.message)) << c.name;
  }
  EXPECT_TRUE(register_events(Kind::Write).empty());

  // The M register index is checked once the context is stopped, and the stop is withdrawn.
  sim->set_context(4, 1, context(1));
  EXPECT_EQ(device->read_tile_m_register(4, 1, 16).error(), DriverError::invalid("M register index out of range"));
  EXPECT_EQ(sim->context(4, 1).state, 1u);
  sim->set_context(5119, 0, context(2));
  EXPECT_TRUE(device->read_tile_context_status(5119, 0).has_value());
  // Two words from 0xE7FF8 end exactly at 0xE8000, which is allowed; a third was rejected above.
  EXPECT_TRUE(device->read_tile_words_from_inactive_context(0, 1, 0xE7FF8, 2).has_value());
}

TEST_F(TileDebug, StatesExchangeWordsAndReceiveErrors) {
  sim->set_context(2, 0, context(1));
  sim->set_context(2, 6, context(3));
  sim->set_receive_error(2, 5);
  sim->set_exchange_state(2, 0xAB, 0xCD);
  EXPECT_EQ(device->tile_context_state(2, 0), 1u);
  EXPECT_EQ(device->tile_context_state(2, 6), 3u);
  EXPECT_EQ(device->tile_context_state(2, 22), 3u);  // modulo 16
  EXPECT_EQ(device->tile_exchange_state(2), (std::pair<std::uint32_t, std::uint32_t>{0xAB, 0xCD}));
  auto error = device->tile_exchange_receive_error(2);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(zur_common::debug_string(*error), "DataBreak");
  EXPECT_EQ(zur_common::debug_string(TileException::InvalidExchangeConfiguration), "InvalidExchangeConfiguration");
  EXPECT_EQ(display_name(TileException::InvalidInstruction), "TEXCPT_INVALID_INSTR");
}

TEST_F(TileDebug, TimeoutsAndFailedInstructions) {
  // An unstoppable context makes the driver give up after its deadline, before withdraw_stop is
  // reached, so no release is written.
  sim->set_context(1, 3, [&] {
    auto c = context(1);
    c.unstoppable = true;
    return c;
  }());
  EXPECT_EQ(device->read_tile_program_counter(1, 3).error(), DriverError::timeout("stopping tile context"));
  EXPECT_EQ(writes_to(1, 1).size(), 1u);  // the stop request stays set
  EXPECT_TRUE(writes_to(1, 6).empty());

  sim->set_context(1, 0, context(2));
  // Context 0 is already stopped, so the timeout comes from the first instruction and not from a
  // stop request.
  sim->set_instructions_busy(true);
  EXPECT_EQ(device->read_tile_word(1, 0x4C000).error(), DriverError::timeout("TDI instruction"));
  sim->set_instructions_busy(false);

  // A failed instruction reports the whole status word.
  sim->pin_register(block(1, 8), 0x5);
  EXPECT_EQ(device->read_tile_word(1, 0x4C000).error(), DriverError::invalid("TDI instruction failed with status 0x5"));
}

TEST_F(TileDebug, WatchdogThreadAndMainThreadShareTheDevice) {
  sim->set_context(8, 1, context(1));
  sim->set_context(8, 2, context(1));
  // Both threads use the debug block of tile 8, whose data word carries the intermediate values;
  // without the device's mutex one sequence could pick up the other's value.
  std::thread watchdog([&] {
    for (int i = 0; i < 200; ++i) EXPECT_TRUE(device->read_tile_program_counter(8, 1).has_value());
  });
  // The first read's release clears the exception.
  for (int i = 0; i < 200; ++i) EXPECT_EQ(device->read_tile_context_status(8, 2), i == 0 ? 0xD0u : 0u);
  // The thread must be joined before expect_clean() looks at the simulator and before the
  // std::thread is destroyed, which would terminate the program while it is joinable.
  watchdog.join();
  expect_clean();
}

}  // namespace
}  // namespace zur_driver::testing
