// Every protocol violation a faulty driver can commit through the driver's
// public operations is recorded by the simulated device, and refused where
// the device would refuse it.
#include <atomic>
#include <cstring>
#include <functional>
#include <optional>

#include "zur-driver/exchange_buffer_guard.hpp"
#include "zur-driver/host_buffer.hpp"
#include "zur-driver/host_session.hpp"
#include "zur-driver/loader.hpp"
#include "zur-driver/tests/loader_fixture.hpp"
#include "zur-driver/tests/sim_fixture.hpp"
#include "zur-sim/sdk/bootloader.hpp"

namespace zur_driver::testing {
namespace {

using namespace std::chrono_literals;
using zur_sim::device::MarkStep;
using zur_sim::device::Phase;

// A load driven step by step, the way the loader does it: bootloader on
// `tiles` tiles, transport buffer 0 attached, exchange buffer guard in place.
struct ManualLoad {
  // The buffer initializer runs bootload first, so tile memory is set up and host exchange enabled
  // before the buffer is attached. The guard is put in place before the exchange buffer registers
  // are written, because it is what restores them afterwards.
  ManualLoad(const Device& device, std::uint32_t tiles) : buffer(bootload(device, tiles)) {
    EXPECT_TRUE(device.attach_buffer(0, buffer.address(), buffer.size()).has_value());
    guard.emplace(device);
    for (std::uint32_t i = 0; i < 8; ++i) device.write_register(exchange_buffer_a(i), EXCHANGE_BUFFER_GROUP_A_VALUE);
  }

  // Static because it runs while the members are still being initialized. The bootloader is just
  // 1024 zero bytes, and the returned buffer has room for one frame for each tile of a batch after
  // the frames offset.
  static HostBuffer bootload(const Device& device, std::uint32_t tiles) {
    EXPECT_TRUE(device.initialize_tile_memory(tiles, std::vector<std::uint8_t>(1024, 0)).has_value());
    device.write_register(REG_HOST_EXCHANGE_ENABLE, HOST_EXCHANGE_ENABLE_VALUE);
    return std::move(*HostBuffer::allocate(TRANSPORT_FRAMES_OFFSET + LOADER_BATCH_TILES * LOADER_FRAME_BYTES));
  }

  // Declared before the guard so that it is destroyed after it: the registers are restored while
  // the transport memory still exists.
  HostBuffer buffer;
  // Optional so that a test can end the guard early with reset, before it detaches the buffer.
  std::optional<ExchangeBufferGuard> guard;
};

// Hands over one batch with one frame for each of `count` tiles from `first`.
std::expected<void, DriverError> hand_over(const Device& device, ManualLoad& load, std::uint32_t first,
                                           std::uint32_t count) {
  std::span<std::uint8_t> bytes = load.buffer.bytes();
  // Clears the entries of an earlier batch. With a count of 63 the last entry stays zero, which is
  // how a short batch is made.
  std::memset(bytes.data(), 0, bytes.size());
  for (std::uint32_t k = 0; k < count; ++k) {
    // A pattern of exactly one payload fits a single frame, matching the frame count of one
    // written into the entry.
    auto frames = frame_tile(first + k, pattern(LOADER_PAYLOAD_BYTES, k));
    EXPECT_TRUE(frames.has_value());
    std::uint32_t offset = TRANSPORT_FRAMES_OFFSET + k * LOADER_FRAME_BYTES, one = 1;
    // The buffer starts with an 8-byte entry per tile, frame offset first and frame count second:
    // tile k = 3 has its offset at byte 24 and its count at byte 28.
    std::memcpy(bytes.data() + 8 * k, &offset, 4);
    std::memcpy(bytes.data() + 8 * k + 4, &one, 4);
    std::memcpy(bytes.data() + offset, frames->data(), frames->size());
  }
  // The buffer contents must be visible before the mark, since the mark is what tells the device
  // to read them.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (auto r = device.set_mark(1); !r) return r;
  // The device clears the mark when it takes the batch. If it refuses, the mark stays at 1 and
  // this wait returns the timeout error.
  return device.wait_mark(REG_HSP_MARK, 0, 10s);
}

std::expected<void, DriverError> send_execute_sentinel(const Device& device, ManualLoad& load) {
  // The sentinel is a buffer filled with 0xFF, handed over with the same mark handshake as a
  // batch.
  std::memset(load.buffer.data(), 0xFF, load.buffer.size());
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (auto r = device.set_mark(1); !r) return r;
  return device.wait_mark(REG_HSP_MARK, 0, 10s);
}

// One page serves as the command page and as the sole attached page. The call name must match the
// one given to invoke_streaming_deferred in the last test.
zur_package::HostExchange one_page_exchange() {
  zur_package::HostExchange x;
  x.command_page = 1;
  x.pages = {{1, 64}};
  x.attached_pages = {1};
  x.calls.push_back(zur_package::HostCall{"run", 1, 2, 1, {}, {}, {}, {}});
  return x;
}

// Keeps the low 16 bits, so anything in the upper half of the register does not disturb the
// comparison.
std::uint32_t acknowledgement(const Device& device) { return *device.read_config(REG_HSP_ACK) & 0xFFFF; }

// The cases of the table reach the fixture through a reference.
class ProtocolViolations : public SimDeviceTest {
 public:
  using SimDeviceTest::open_device;
  using SimDeviceTest::ready_device;
  using SimDeviceTest::sim;

  // The synthetic 64-tile package loaded: the application runs.
  Device loaded_device() {
    // 64 tiles are one complete batch, the smallest package the loader accepts.
    Device device = ready_device();
    auto loader = Loader::create(device, zur_sim::sdk::build_bootloader());
    EXPECT_TRUE(loader.has_value());
    EXPECT_TRUE(loader->load(synthetic_package(64), 0).has_value());
    return device;
  }

  // A started session over `device` whose next acknowledgement the tiles never take.
  HostSession started_session(const Device& device) {
    auto session = HostSession::create(device, one_page_exchange());
    EXPECT_TRUE(session.has_value());
    EXPECT_TRUE(session->start().has_value());
    // Scripted after start, so that the start itself is answered normally. The first
    // acknowledgement then stays pending, and the default step behind it lets a test see whether a
    // second write was wrongly consumed as a step.
    MarkStep silent;
    silent.never_answer = true;
    sim->script_marks({silent, MarkStep{}});
    return std::move(*session);
  }

  // Issues `requests` straight through the backend boundary, as a driver that
  // got its reset sequence wrong would; returns the last answer.
  int raw_requests(std::initializer_list<unsigned long> requests) {
    // A second way to the same device that bypasses Device, whose initialize would issue the
    // requests in the right order.
    Backend raw = select_backend(SIMULATED_DEVICE_PATH);
    std::array<std::uint8_t, ICU_MESSAGE_BYTES> request{0x0E, 0x02, 0x78, 0x40}, reply{};
    // Holds the addresses of the two arrays above, which must outlive the loop that passes them
    // on.
    IcuMailboxTransaction icu{reinterpret_cast<std::uintptr_t>(request.data()),
                              reinterpret_cast<std::uintptr_t>(reply.data())};
    std::uint64_t zero = 0;
    int answer = 0;
    // Does not stop at a refusal: the remaining requests are still issued, and a caller sees the
    // answer to the last one.
    for (unsigned long r : requests) {
      unsigned long argument = r == REQ_ICU_MAILBOX        ? reinterpret_cast<std::uintptr_t>(&icu)
                               : r == REQ_SET_SECONDARY_ID ? reinterpret_cast<std::uintptr_t>(&zero)
                                                           : 0;
      answer = raw.ioctl(r, argument);
    }
    return answer;
  }
};

// Every case runs on a new simulated device and must leave exactly the listed violations, in that
// order. The steps return void because a failing ASSERT leaves the lambda alone; the loop still
// goes on to compare the violations.
TEST_F(ProtocolViolations, AreRecordedAndRefused) {
  struct Case {
    const char* name;
    std::function<void(ProtocolViolations&)> steps;
    std::vector<std::string> violations;
  };
  const Case cases[] = {
      {"second acknowledgement while one is pending",
       [](ProtocolViolations& t) {
         Device device = t.loaded_device();
         HostSession session = t.started_session(device);
         // Takes the silent step and stays pending, leaving one scripted step; the next write must
         // not use that one up.
         ASSERT_TRUE(device.write_sync_mark(REG_HSP_ACK, 1).has_value());
         ASSERT_TRUE(device.write_sync_mark(REG_HSP_ACK, 1).has_value());
         // The second one is not taken as a step of its own.
         EXPECT_EQ(t.sim->acknowledgements().size(), 1u);
         EXPECT_EQ(t.sim->pending_mark_steps(), 1u);
       },
       {"acknowledgement written while one is pending"}},
      {"host clears the acknowledgement register",
       [](ProtocolViolations& t) {
         Device device = t.loaded_device();
         HostSession session = t.started_session(device);
         ASSERT_TRUE(device.write_sync_mark(REG_HSP_ACK, 1).has_value());
         // Refused as well as recorded: the register still reads 1 afterwards.
         ASSERT_TRUE(device.write_sync_mark(REG_HSP_ACK, 0).has_value());
         EXPECT_EQ(acknowledgement(device), 1u);
       },
       {"host cleared the acknowledgement register"}},
      {"acknowledgement before the session start mark",
       [](ProtocolViolations& t) {
         Device device = t.loaded_device();
         // Without a session start the write must not consume this step, so it is still pending at
         // the end.
         t.sim->script_marks({MarkStep{}});
         ASSERT_TRUE(device.write_sync_mark(REG_HSP_ACK, 1).has_value());
         EXPECT_EQ(acknowledgement(device), 1u);
         EXPECT_EQ(t.sim->pending_mark_steps(), 1u);
       },
       {"acknowledgement before the session start"}},
      {"session start acknowledged before its pages are attached",
       [](ProtocolViolations& t) {
         Device device = t.loaded_device();
         // Writes the start mark by hand, without a HostSession that would attach the pages first.
         ASSERT_TRUE(device.write_sync_mark(REG_HSP_MARK, 1).has_value());
         ASSERT_TRUE(device.wait_mark(REG_HSP_ACK, 0, 10s).has_value());
         ASSERT_TRUE(device.write_sync_mark(REG_HSP_ACK, 1).has_value());
         // The acknowledgement is not taken, so the register does not return to 0 and the wait
         // fails.
         EXPECT_FALSE(device.wait_mark(REG_HSP_ACK, 0, 10s).has_value());
       },
       {"session start acknowledged before its pages were attached"}},
      {"batch of fewer than 64 tiles",
       [](ProtocolViolations& t) {
         Device device = t.ready_device();
         ManualLoad load(device, 64);
         // The device refuses the batch whole: no tile counts as loaded, not even the 63 that had
         // frames.
         EXPECT_FALSE(hand_over(device, load, 0, 63).has_value());
         EXPECT_EQ(t.sim->batches_taken(), 0u);
         EXPECT_TRUE(t.sim->loaded_tiles().empty());
       },
       {"tile batch 0 covers 63 tiles, not 64"}},
      {"execute sentinel before every bootloaded tile has its batch",
       [](ProtocolViolations& t) {
         Device device = t.ready_device();
         // 128 tiles run the bootloader but a single batch of 64 is delivered, so the sentinel
         // comes one batch early.
         ManualLoad load(device, 128);
         ASSERT_TRUE(hand_over(device, load, 0, 64).has_value());
         EXPECT_FALSE(send_execute_sentinel(device, load).has_value());
         EXPECT_EQ(t.sim->phase(), Phase::Loading);
       },
       {"execute sentinel after 64 of 128 bootloaded tiles"}},
      {"initial mark 0",
       [](ProtocolViolations& t) {
         Device device = t.ready_device();
         ManualLoad load(device, 64);
         ASSERT_TRUE(hand_over(device, load, 0, 64).has_value());
         ASSERT_TRUE(send_execute_sentinel(device, load).has_value());
         // The write itself succeeds; the device does not accept 0 as an initial mark and keeps
         // waiting for one.
         ASSERT_TRUE(device.set_mark(0).has_value());
         EXPECT_EQ(t.sim->initial_mark(), std::nullopt);
         EXPECT_EQ(t.sim->phase(), Phase::AwaitingInitialMark);
       },
       {"initial mark 0"}},
      {"autoloader feed without a read-back after 32 words",
       [](ProtocolViolations& t) {
         Device device = t.ready_device();
         ASSERT_TRUE(device.write_config(REG_AUTOLOADER_COMMAND, 0).has_value());
         // 32 words are allowed between read-backs, so the 33rd causes the violation. The write
         // still succeeds: this one is recorded without being refused.
         for (int word = 0; word < 33; ++word) ASSERT_TRUE(device.write_config(REG_AUTOLOADER_DATA, 0).has_value());
       },
       {"autoloader fed 32 words without a read-back"}},
      {"reset without stop monitoring",
       [](ProtocolViolations& t) {
         // Opened but not initialized, since initialize would already have run the correct reset
         // sequence.
         Device device = t.open_device();
         // The mailbox request arrives where stop monitoring belongs, and the final request of the
         // broken sequence is answered with EINVAL.
         EXPECT_EQ(t.raw_requests({REQ_ICU_MAILBOX, REQ_START_MONITORING, REQ_ACCUMULATE_ERRORS, REQ_NOTIFY_RESET,
                                   REQ_SET_SECONDARY_ID}),
                   EINVAL);
         EXPECT_EQ(t.sim->phase(), Phase::Opened);
       },
       {"reset request 0xc008ed1f where 0xed22 belongs"}},
      {"reset without the ICU mailbox transaction",
       [](ProtocolViolations& t) {
         Device device = t.open_device();
         // Stop monitoring is accepted here, so the error appears one step later, when start
         // monitoring comes in place of the mailbox request.
         EXPECT_EQ(t.raw_requests({REQ_STOP_MONITORING, REQ_START_MONITORING, REQ_ACCUMULATE_ERRORS,
                                   REQ_NOTIFY_RESET, REQ_SET_SECONDARY_ID}),
                   EINVAL);
         EXPECT_EQ(t.sim->phase(), Phase::Opened);
       },
       {"reset request 0xed23 where 0xc008ed1f belongs"}},
      {"reset without either",
       [](ProtocolViolations& t) {
         Device device = t.open_device();
         EXPECT_EQ(t.raw_requests({REQ_START_MONITORING, REQ_ACCUMULATE_ERRORS, REQ_NOTIFY_RESET,
                                   REQ_SET_SECONDARY_ID}),
                   EINVAL);
         // A whole sequence afterwards resets the device.
         EXPECT_TRUE(device.initialize().has_value());
         // A refused sequence must leave nothing behind that blocks a later, complete one.
         EXPECT_EQ(t.sim->phase(), Phase::Initialized);
       },
       {"reset request 0xed23 where 0xed22 belongs"}},
      {"host buffer that is not mapped",
       [](ProtocolViolations& t) {
         Device device = t.ready_device();
         // ManualLoad is not used because it would attach a valid buffer; the tile memory is set
         // up directly so that the device is ready for a batch.
         ASSERT_TRUE(device.initialize_tile_memory(64, std::vector<std::uint8_t>(1024, 0)).has_value());
         // The host process has nothing mapped at 0x1000, so the attach fails and no buffer 0
         // exists for the hand-over below.
         auto attached = device.attach_buffer(0, 0x1000, 8192);
         EXPECT_FALSE(attached.has_value());
         if (!attached) {
           EXPECT_EQ(attached.error().message(), "attach host buffer: Bad address");
         }
         // The batch hand-over finds no transport buffer to read.
         ASSERT_TRUE(device.set_mark(1).has_value());
         EXPECT_TRUE(t.sim->attached_buffers().empty());
       },
       {"host buffer 0 of 8192 bytes at unmapped address 0x1000",
        "tile batch handed over without a transport buffer"}},
  };
  for (const auto& c : cases) {
    // Checks the case before against its expected violations, then clears them and installs a new
    // device.
    SetUp();
    c.steps(*this);
    // The objects local to the steps are gone by now, so violations caused while they are released
    // would be counted too.
    EXPECT_EQ(sim->violations(), c.violations) << c.name;
    // Set after the steps because the next SetUp, or TearDown for the last case, compares against
    // it once more.
    expected_violations = c.violations;
  }
}

// The same operations in their correct order leave no violation.
TEST_F(ProtocolViolations, CorrectSequencesAreClean) {
  Device device = ready_device();
  ManualLoad load(device, 128);
  ASSERT_TRUE(hand_over(device, load, 0, 64).has_value());
  // The second batch starts at tile 64, so that all 128 bootloaded tiles are covered before the
  // sentinel.
  ASSERT_TRUE(hand_over(device, load, 64, 64).has_value());
  ASSERT_TRUE(send_execute_sentinel(device, load).has_value());
  // Any nonzero value would do for the device to accept it; 2 is the number of batches.
  ASSERT_TRUE(device.set_mark(2).has_value());
  ASSERT_TRUE(device.wait_mark(REG_HSP_MARK, 0, 10s).has_value());
  EXPECT_EQ(sim->initial_mark(), 2u);
  // Registers are restored before buffer 0 is detached, the order the loader keeps.
  load.guard.reset();
  device.detach_buffer(0);

  HostSession session = started_session(device);
  // started_session has scripted a silent step, but this call needs answers, so two default steps
  // are scripted for its two acknowledgements.
  sim->script_marks({MarkStep{}, MarkStep{}});
  auto call = session.invoke_streaming_deferred("run", {});
  ASSERT_TRUE(call.has_value()) << call.error().message();
  EXPECT_EQ(sim->acknowledgements().size(), 2u);
  expect_clean();
}

}  // namespace
}  // namespace zur_driver::testing
