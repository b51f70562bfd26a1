/*
 * Checks the device layer against a simulated device that logs each open, map, ioctl, register
 * access, unmap and close. A test brings a `Device` to the state it needs, makes one call or a
 * few, then compares the error text and the log. Many comparisons take in the whole log, so an
 * extra, dropped or reordered access fails even when the final register values are right. Pinned
 * registers and injected errnos drive the failure paths, and timeouts are measured on the
 * fixture's clock. Two helpers cut the log down to ioctl codes or to resource events, and a third
 * builds configuration images.
 */
#include "zur-driver/device.hpp"

#include <cerrno>
#include <sstream>

#include "zur-common/log.hpp"
#include "zur-driver/exchange_buffer_guard.hpp"
#include "zur-driver/tests/sim_fixture.hpp"

namespace zur_driver::testing {
namespace {

using namespace std::chrono_literals;

// Builds a 12-byte header, made of eight magic bytes and a 32-bit count, followed by eight bytes
// per write. Without `count` the header states the real number of pairs, so the image is well
// formed until a test damages it.
std::vector<std::uint8_t> config_image(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& writes,
                                       std::optional<std::uint32_t> count = std::nullopt) {
  std::vector<std::uint8_t> out{'Z', 'U', 'R', 'C', 'F', 'G', '1', 0};
  auto put = [&](std::uint32_t v) {
    // Least significant byte first: 0x302C becomes 2C 30 00 00.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  put(count.value_or(static_cast<std::uint32_t>(writes.size())));
  for (auto [offset, value] : writes) {
    put(offset);
    put(value);
  }
  return out;
}

// Keeps log order and includes requests that failed, so `back()` tells how far a sequence got
// before it stopped.
std::vector<unsigned long> requests(const std::vector<Event>& events) {
  std::vector<unsigned long> out;
  for (const auto& e : events) {
    if (e.kind == Kind::Ioctl) out.push_back(static_cast<unsigned long>(e.target));
  }
  return out;
}

// Drops register traffic, leaving the order in which resources were acquired and released.
std::vector<Kind> kinds(const std::vector<Event>& events) {
  std::vector<Kind> out;
  for (const auto& e : events) {
    if (e.kind != Kind::Read && e.kind != Kind::Write) out.push_back(e.kind);
  }
  return out;
}

using DeviceOpen = SimDeviceTest;

// Pins the ioctl order of a full bring-up. The first two requests come from `Device::open`, the
// other six from `initialize`; the failure tests below name the operation behind each code.
TEST_F(DeviceOpen, OpensAndResetsWithTheExactRequestSequence) {
  {
    // The inner scope destroys the device before the log is read a second time, so that the
    // release events are in it.
    Device device = open_device();
    ASSERT_TRUE(device.initialize().has_value());
    EXPECT_EQ(requests(sim->access_log()),
              (std::vector<unsigned long>{0xC008ED0A, 0xC008ED0E, 0xED22, 0xC008ED1F, 0xED23, 0xED24, 0x4004ED2D,
                                          0x4008ED2F}));
    auto log = sim->access_log();
    EXPECT_EQ(log[0].kind, Kind::Open);
    EXPECT_EQ(log[1].kind, Kind::Map);
    EXPECT_EQ(sim->phase(), zur_sim::device::Phase::Initialized);
  }
  // Dropping the device unmaps and closes, writing nothing.
  auto log = sim->access_log();
  // Stops the test on a short log, where `size() - 2` would wrap around.
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[log.size() - 2].kind, Kind::Unmap);
  EXPECT_EQ(log.back().kind, Kind::Close);
  EXPECT_FALSE(sim->is_open());
  expect_clean();
}

// The mailbox ioctl itself succeeds here and only the content of its reply is wrong, hence an
// "invalid device data" error and not one that carries an errno.
TEST_F(DeviceOpen, UnexpectedIcuReplyIsRefused) {
  sim->set_icu_reply(0x4077);
  Device device = open_device();
  auto r = device.initialize();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "invalid device data: unexpected ICU reset response");
  // Nothing after the mailbox was issued.
  EXPECT_EQ(requests(sim->access_log()).back(), 0xC008ED1Fu);
}

// No `Device` comes out of a failed open, so `Device::open` must itself undo what it had acquired,
// newest first.
TEST_F(DeviceOpen, FailuresReleaseWhatWasAcquiredInOrder) {
  struct Case {
    const char* name;
    // Zero in this and the next two fields means that the step is left to succeed.
    int open_error = 0;
    int map_error = 0;
    unsigned long failing_request = 0;
    std::string message;
    std::vector<Kind> events;
  };
  // Each row fails one step later than the row before. A failed map has nothing to unmap and logs
  // only Close; a failed ioctl is itself logged, then followed by Unmap and Close.
  const Case cases[] = {
      {"open", ENOENT, 0, 0, "open ZUR device: No such file or directory", {Kind::Open}},
      {"map", 0, ENOMEM, 0, "map configuration BAR: Cannot allocate memory", {Kind::Open, Kind::Map, Kind::Close}},
      {"attach", 0, 0, 0xC008ED0A, "attach ZUR: Permission denied",
       {Kind::Open, Kind::Map, Kind::Ioctl, Kind::Unmap, Kind::Close}},
      {"set id", 0, 0, 0xC008ED0E, "set ZUR ID: Permission denied",
       {Kind::Open, Kind::Map, Kind::Ioctl, Kind::Ioctl, Kind::Unmap, Kind::Close}},
  };
  for (const auto& c : cases) {
    // gtest runs SetUp once per test, not per row. It is repeated because the exact comparison
    // below needs a log holding this row's events alone.
    SetUp();
    if (c.open_error) sim->fail_open(c.open_error);
    if (c.map_error) sim->fail_map(c.map_error);
    if (c.failing_request) sim->fail_request(c.failing_request, EACCES);
    auto device = Device::open(SIMULATED_DEVICE_PATH);
    ASSERT_FALSE(device.has_value()) << c.name;
    EXPECT_EQ(device.error().message(), c.message) << c.name;
    EXPECT_EQ(device.error().kind, DriverError::Kind::Io);
    EXPECT_EQ(kinds(sim->access_log()), c.events) << c.name;
  }
}

TEST_F(DeviceOpen, ResetRequestFailuresNameTheirOperation) {
  const std::pair<unsigned long, std::string> cases[] = {
      {0xED22, "stop monitoring"},   {0xC008ED1F, "ICU mailbox transaction"}, {0xED23, "start monitoring"},
      {0xED24, "accumulate errors"}, {0x4004ED2D, "notify reset"},            {0x4008ED2F, "set secondary ZUR ID"},
  };
  for (const auto& [request, operation] : cases) {
    SetUp();
    // Can be armed before opening, because these six requests belong to `initialize` and the open
    // does not issue them.
    sim->fail_request(request, EIO);
    Device device = open_device();
    auto r = device.initialize();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), operation + ": Input/output error");
    // The failing request is the last one logged: the reset neither continues nor retries after an
    // error.
    EXPECT_EQ(requests(sim->access_log()).back(), request);
  }
}

TEST_F(DeviceOpen, PathWithNulIsRefusedAndOtherPathsAreDeviceNodes) {
  // The explicit length keeps the NUL, the ninth of ten characters; a plain C string would end
  // there and lose the "x".
  auto nul = Device::open(std::string_view("/dev/zur\0x", 10));
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().message(), "invalid device data: NUL in path");
  auto missing = Device::open("/nonexistent/zur0");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "open ZUR device: No such file or directory");
  // The simulator saw neither path: the first was refused before any open, the second went to the
  // host's file system.
  EXPECT_TRUE(sim->access_log().empty());
}

using Replay = SimDeviceTest;

TEST_F(Replay, RefusesMalformedImages) {
  Device device = ready_device();
  auto empty = config_image({});
  // One byte short of the 12-byte header.
  std::vector<std::uint8_t> eleven(empty.begin(), empty.begin() + 11);
  struct Case {
    std::vector<std::uint8_t> image;
    const char* message;
  };
  std::vector<Case> cases{{eleven, "invalid device data: bad configuration image"}};
  // Damages each magic byte in turn, including the closing zero, so a check that covers only a
  // prefix would fail.
  for (std::size_t i = 0; i < 8; ++i) {
    auto image = config_image({});
    image[i] ^= 0x20;
    cases.push_back({image, "invalid device data: bad configuration image"});
  }
  // 12 header bytes plus 2 pairs of 8. Both 27 and 29 bytes are refused below, so the size must
  // match the count exactly.
  auto two = config_image({{0x100, 1}, {0x104, 2}});  // 28 bytes
  cases.push_back({std::vector<std::uint8_t>(two.begin(), two.end() - 1), "invalid device data: bad configuration image size"});
  auto longer = two;
  longer.push_back(0);
  cases.push_back({longer, "invalid device data: bad configuration image size"});
  for (const auto& c : cases) {
    auto r = device.replay_configuration(c.image);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.message);
  }
  // The image's shape is checked before its first write, so a malformed image leaves the registers
  // untouched.
  EXPECT_TRUE(register_events(Kind::Write).empty());
}

TEST_F(Replay, SkipsHspWritesReadsControlAfterEachWriteAndClearsBothHspRegisters) {
  Device device = ready_device();
  std::ostringstream sink;
  zur_common::log::install({zur_common::log::Filter{zur_common::log::Level::Debug, {}}, zur_common::log::Format::Text},
                           &sink);
  // The captured 9 and 1 for the two HSP registers must not reach the device. Writing 0x100 twice
  // shows that repeated offsets are replayed in order, not merged.
  auto image = config_image({{0x100, 7}, {0x302C, 9}, {0x3030, 1}, {0x100, 8}});
  ASSERT_TRUE(device.replay_configuration(image).has_value());
  // The logger holds a pointer to the local `sink`, so it is replaced before `sink` goes away.
  zur_common::log::install({}, nullptr);

  // A forwarded write is followed by a read of 0x2000. The closing zeros are the replay's own
  // writes, each read back to confirm the clear.
  std::vector<Event> want{
      {Kind::Write, 0x100, 7},    {Kind::Read, 0x2000, 0},  {Kind::Write, 0x100, 8}, {Kind::Read, 0x2000, 0},
      {Kind::Write, 0x302C, 0}, {Kind::Read, 0x302C, 0},  {Kind::Write, 0x3030, 0}, {Kind::Read, 0x3030, 0},
  };
  EXPECT_EQ(sim->access_log(), want);
  EXPECT_NE(sink.str().find("discarded captured HSP protocol writes"), std::string::npos);
  EXPECT_NE(sink.str().find("skipped_host_sync_writes=2"), std::string::npos) << sink.str();
  expect_clean();
}

// 0x80000 lies just past the last word, 0x7FFFC, and 0x1002 is not a multiple of four. Offsets are
// checked as they are reached, so the write to 0x100 stands and the one to 0x104 is never made.
TEST_F(Replay, BadOffsetStopsAfterEarlierWrites) {
  for (std::uint32_t bad : {0x80000u, 0x1002u}) {
    SetUp();
    Device device = ready_device();
    auto r = device.replay_configuration(config_image({{0x100, 1}, {bad, 2}, {0x104, 3}}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), fmt::format("invalid device data: configuration offset 0x{:x}", bad));
    EXPECT_EQ(register_events(Kind::Write), (std::vector<Event>{{Kind::Write, 0x100, 1}}));
  }
}

TEST_F(Replay, HspRegisterThatDoesNotClearIsNamed) {
  Device device = ready_device();
  // Only the low 16 bits count as the mark: 0x10005 is reported as 5.
  sim->pin_register(0x302C, 0x10005);
  auto r = device.replay_configuration(config_image({}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "invalid device data: HSP register 0x302c did not clear: observed 5");
  // The first register that fails to clear ends the replay, so the second is not touched.
  for (const auto& e : sim->access_log()) EXPECT_NE(e.target, 0x3030u);
}

using Registers = SimDeviceTest;

TEST_F(Registers, OffsetsAndMarksAreValidated) {
  Device device = ready_device();
  EXPECT_TRUE(device.read_config(0x7FFFC).has_value());
  // The offset is valid; the debug word behind it is one no tile uses.
  expected_violations = {"read of unused debug word 15 of tile 5119"};
  // One is in range but misaligned, the other aligned but out of range.
  for (std::uint32_t bad : {0x7FFFDu, 0x80000u}) {
    EXPECT_EQ(device.read_config(bad).error().message(),
              fmt::format("invalid device data: configuration offset 0x{:x}", bad));
    EXPECT_FALSE(device.write_config(bad, 1).has_value());
  }
  EXPECT_TRUE(device.set_mark(0xFFFF).has_value());
  EXPECT_EQ(device.set_mark(0x10000).error().message(), "invalid device data: HSP mark out of range");
  EXPECT_EQ(device.write_sync_mark(0x3034, 1).error().message(),
            "invalid device data: 0x3034 is not an HSP synchronization control register");
  // With both the register and the mark wrong, the mark is reported, so its range is checked
  // first.
  EXPECT_EQ(device.write_sync_mark(0x3034, 0x10000).error().message(), "invalid device data: HSP mark out of range");
  // Only the two accepted calls appear. `set_mark` reads the register back after writing it.
  EXPECT_EQ(sim->access_log(), (std::vector<Event>{{Kind::Read, 0x7FFFC, 0},
                                                   {Kind::Write, 0x302C, 0xFFFF},
                                                   {Kind::Read, 0x302C, 0xFFFF}}));
}

TEST_F(Registers, MarkWaitsReadAtLeastOnceAndTimeOutWithTheirText) {
  Device device = ready_device();
  // A zero timeout still allows one read, and a mark that already matches succeeds without
  // sleeping.
  ASSERT_TRUE(device.wait_mark(0x302C, 0, 0ns).has_value());
  EXPECT_EQ(*clock.sleeps, 0);
  sim->pin_register(0x302C, 0xABCD0003);
  auto zero = device.wait_mark(0x302C, 2, 0ns);
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().message(), "device timeout: HSP register 0x302c: expected 2, observed 3");
  // One read from the successful wait and one from the wait that timed out.
  EXPECT_EQ(register_events(Kind::Read).size(), 2u);
  EXPECT_TRUE(device.wait_mark(0x302C, 3, 1s).has_value());
  // The expected value is not cut to 16 bits as the observed one is, so 0x10003 can never equal
  // the 3 read here, and the wait must run out.
  auto later = device.wait_mark(0x302C, 0x10003, 10ms);
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error().kind, DriverError::Kind::Timeout);
  EXPECT_GE(*clock.elapsed, 10ms);
  // A misaligned offset is refused as invalid, not reported as a timeout.
  EXPECT_EQ(device.wait_mark(0x302E, 0, 1s).error().message(), "invalid device data: configuration offset 0x302e");
}

TEST_F(Registers, PollWaitCallsBackAfterEveryUnansweredReadOnly) {
  Device device = ready_device();
  int calls = 0;
  PollCallback count = [&](const Device&) -> std::expected<void, DriverError> {
    ++calls;
    return {};
  };
  ASSERT_TRUE(device.wait_mark_poll(100us, count).has_value());
  EXPECT_EQ(calls, 0);

  sim->pin_register(0x3030, 1);
  auto timed_out = device.wait_mark_poll(100us, count);
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().message(), "device timeout: HSP register 0x3030: expected 0, observed 1");
  // The first wait made one read that was answered and called nothing back; each read of the
  // second wait was followed by one call.
  EXPECT_EQ(static_cast<std::size_t>(calls), register_events(Kind::Read).size() - 1);
  EXPECT_GE(*clock.elapsed, 10s);

  PollCallback refuse = [&](const Device&) -> std::expected<void, DriverError> {
    return std::unexpected(DriverError::invalid("checkpoint refused"));
  };
  // The register is still pinned at 1, so the callback runs, and its error must come back without
  // added text.
  auto refused = device.wait_mark_poll(0ns, refuse);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), DriverError::invalid("checkpoint refused"));
}

TEST_F(Registers, HostBufferSizesAreChecked) {
  Device device = ready_device();
  EXPECT_EQ(device.attach_buffer(1, 0x1000, 0).error().message(), "invalid device data: empty host buffer");
  // 0x100000000 is one more than a 32-bit size can hold.
  EXPECT_EQ(device.attach_buffer(1, 0x1000, 0x100000000).error().message(),
            "invalid device data: host buffer too large");
  EXPECT_TRUE(sim->access_log().empty());
  std::vector<std::uint8_t> memory(64);
  ASSERT_TRUE(device.attach_buffer(3, reinterpret_cast<std::uintptr_t>(memory.data()), memory.size()).has_value());
  EXPECT_EQ(sim->attached_buffers().at(3).second, 64u);
  EXPECT_EQ(device.attach_buffer(3, reinterpret_cast<std::uintptr_t>(memory.data()), 64).error().message(),
            "attach host buffer: Device or resource busy");
  device.detach_buffer(3);
  device.detach_buffer(3);  // the kernel's refusal is ignored
  EXPECT_TRUE(sim->attached_buffers().empty());
}

using Autoloader = SimDeviceTest;

TEST_F(Autoloader, RefusesBadParameters) {
  Device device = ready_device();
  std::vector<std::uint8_t> k1(1024), k1000(1000), k5(5120);
  // The tile count must be 1 to 2048. 1,000 bytes is not a whole number of 1,024-byte blocks;
  // 5,120 is, but exceeds the 4,096-byte maximum; an empty image is refused too.
  const std::pair<std::uint32_t, std::span<const std::uint8_t>> cases[] = {
      {0, k1}, {2049, k1}, {1, k1000}, {1, k5}, {1, {}}};
  for (const auto& [tiles, image] : cases) {
    EXPECT_EQ(device.initialize_tile_memory(tiles, image).error().message(),
              "invalid device data: invalid autoloader memory initialization");
  }
  EXPECT_TRUE(sim->access_log().empty());
}

TEST_F(Autoloader, FeedsTheImageWithReadBacksAndWritesEveryTile) {
  Device device = ready_device();
  std::vector<std::uint8_t> image(2048);
  // Neighbouring bytes differ, so data shifted by a word would show in the SRAM comparison.
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 7);
  ASSERT_TRUE(device.initialize_tile_memory(3, image).has_value());

  auto log = sim->access_log();
  ASSERT_EQ(log.front(), (Event{Kind::Write, 0x2068, 0}));
  std::size_t data_words = 0;
  // Stops one entry early because the body looks at `log[i + 1]`.
  for (std::size_t i = 1; i + 1 < log.size(); ++i) {
    if (log[i].target != 0x2070) continue;
    ++data_words;
    bool read_back = log[i + 1] == Event{Kind::Read, 0x2068, 0};
    // A read of 0x2068 must follow each 32nd data word and no other: 16 read-backs for 512 words.
    EXPECT_EQ(read_back, data_words % 32 == 0) << data_words;
  }
  EXPECT_EQ(data_words, 512u);
  // Two commands end the sequence. Each is written with bit 0x100 set and read back without it,
  // 0x10013F becoming 0x10003F; that is the bit the next test holds set to keep the autoloader
  // busy.
  std::vector<Event> tail(log.end() - 6, log.end());
  EXPECT_EQ(tail, (std::vector<Event>{{Kind::Write, 0x206C, 2048 | 0x2000000},
                                      {Kind::Write, 0x2068, 0x10013F},
                                      {Kind::Read, 0x2068, 0x10003F},
                                      {Kind::Write, 0x206C, 2 | 0x209C000},
                                      {Kind::Write, 0x2068, 2 * 512 + 0x13F},
                                      {Kind::Read, 0x2068, 2 * 512 + 0x3F}}));
  // The opening write, 2048 / 4 = 512 data words, and the four writes of the tail.
  EXPECT_EQ(register_events(Kind::Write).size(), 1 + 512 + 4u);
  EXPECT_EQ(sim->bootloaded_tiles(), 3u);
  // Tiles count from 0, so this is the last of the three, which shows that the image got beyond
  // the first.
  EXPECT_EQ(sim->sram_bytes(2, 0x4C000, 2048), image);
  expect_clean();
}

TEST_F(Autoloader, BusyAutoloaderTimesOut) {
  Device device = ready_device();
  sim->pin_register(0x2068, 0x100);
  auto r = device.wait_autoloader();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "device timeout: hardware autoloader");
  EXPECT_GE(*clock.elapsed, 2s);
}

TEST_F(SimDeviceTest, ExchangeBufferGuardOverridesAndRestores) {
  Device device = ready_device();
  // Starts from all ones so that the bits the guard clears can be seen: 0xFFFFFBFD lacks 0x2 and
  // 0x400.
  ASSERT_TRUE(device.write_config(0x2000, 0xFFFFFFFF).has_value());
  {
    ExchangeBufferGuard guard(device);
    EXPECT_EQ(sim->register_value(0x5404), 0x7FFFFFAu);
    EXPECT_EQ(sim->register_value(0x1B804 + 7 * 0x400), 0x7FFFFFAu);
    EXPECT_EQ(sim->register_value(0x2000), 0xFFFFFBFDu);
    guard.restore_all();
    EXPECT_EQ(sim->register_value(0x2000), 0xFFFFFFFFu);
    // Changes the word after the explicit restore, so that the checks after the scope can tell
    // whether the destructor restores as well. `Loader::load` relies on that when it returns
    // early.
    ASSERT_TRUE(device.write_config(0x2000, 5).has_value());
  }
  // The drop restores again: the fixed values, and the control word read at creation.
  EXPECT_EQ(sim->register_value(0x5404 + 3 * 0x400), 2u);
  EXPECT_EQ(sim->register_value(0x1B804), 0x20820Au);
  // Not the 5 written last: the value saved at construction wins.
  EXPECT_EQ(sim->register_value(0x2000), 0xFFFFFFFFu);
}

// Covers the three texts of an error: the full message, the cause beneath it, and the debug form.
// `Invalid` and `Timeout` have no cause; a package error wraps the inner message whole, prefix
// included.
TEST(DriverErrorText, MessagesAndSources) {
  auto package = DriverError::package_error(zur_package::PackageError::invalid("application has no tiles"));
  struct Case {
    DriverError error;
    const char* message;
    std::optional<std::string> source;
    const char* debug;
  };
  const Case cases[] = {
      {DriverError::io("open ZUR device", ENOENT), "open ZUR device: No such file or directory",
       "No such file or directory", "Io { operation: \"open ZUR device\", source: Os(2) }"},
      {DriverError::invalid("NUL in path"), "invalid device data: NUL in path", std::nullopt, "Invalid(\"NUL in path\")"},
      {DriverError::timeout("hardware autoloader"), "device timeout: hardware autoloader", std::nullopt,
       "Timeout(\"hardware autoloader\")"},
      {package, "package error: invalid package: application has no tiles",
       "invalid package: application has no tiles", "Package(Invalid(\"application has no tiles\"))"},
      {DriverError::elf("bad magic"), "ELF error: bad magic", "bad magic", "Elf(\"bad magic\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    auto source = c.error.source();
    // Reduces the source to its text, so that an absent source compares equal to `nullopt`.
    EXPECT_EQ(source ? std::optional(source->message) : std::nullopt, c.source);
    EXPECT_EQ(zur_common::debug_string(c.error), c.debug);
  }
}

}  // namespace
}  // namespace zur_driver::testing
