/*
 * Runs host calls against a simulated device and checks what crosses between them. The fixture
 * loads a package carrying the same exchange the sessions use; a session is then created and
 * started, which attaches its pages. Before a call, a test scripts how the device answers the
 * marks; the call copies input into the arena, acknowledges marks, and hands its outputs back
 * through finish or collect. The simulator's access log and its page snapshots at acknowledgements
 * are what the tests compare, so the log is cleared just before the traffic of interest. The slice
 * and batch helpers are also tested directly, without a device.
 */
#include "zur-driver/host_session.hpp"

#include <chrono>
#include <functional>
#include <optional>

#include "zur-driver/loader.hpp"
#include "zur-driver/tests/loader_fixture.hpp"
#include "zur-driver/tests/sim_fixture.hpp"
#include "zur-sim/sdk/bootloader.hpp"

namespace zur_driver::testing {
namespace {

using zur_package::HostCall;
using zur_package::HostSlice;
using zur_sim::device::MarkStep;
using zur_sim::device::PageWrite;

constexpr std::uint32_t kCommandPage = 1, kInputPage = 2, kOutputPage = 3;

// A slice reads as page, offset in the page, offset in the call's buffer, size: run's input slice
// puts bytes 0 to 7 of the input at bytes 32 to 39 of page 2. The last two lists of a call are
// exclusive batch ends into its input and output slices. Tests edit calls by index, so run must
// stay at 1 and stream at 2.
zur_package::HostExchange exchange() {
  zur_package::HostExchange x;
  x.initial_mark = 1;
  x.command_page = kCommandPage;
  x.command_offset = 8;
  x.pages = {{kCommandPage, 64}, {kInputPage, 256}, {kOutputPage, 256}};
  x.attached_pages = {kCommandPage, kInputPage, kOutputPage};
  // Two input batches, no outputs: marks 0 and 2 carry data.
  x.calls.push_back(HostCall{"initialize", 5, 4, 1,
                             {HostSlice{kInputPage, 0, 0, 16}, HostSlice{kInputPage, 16, 16, 16}}, {}, {1, 2}, {}});
  // One input batch and one output batch.
  x.calls.push_back(HostCall{"run", 9, 3, 1, {HostSlice{kInputPage, 32, 0, 8}}, {HostSlice{kOutputPage, 0, 0, 12}},
                             {1}, {1}});
  // Two output batches through the same page bytes.
  x.calls.push_back(HostCall{"stream", 11, 5, 1, {HostSlice{kInputPage, 32, 0, 8}},
                             {HostSlice{kOutputPage, 0, 0, 4}, HostSlice{kOutputPage, 0, 4, 4}}, {1}, {1, 2}});
  return x;
}

// The iterators point to int, so the braces pick the vector's range constructor and each value is
// narrowed to a byte.
std::vector<std::uint8_t> bytes(std::initializer_list<int> v) { return {v.begin(), v.end()}; }

class HostSessionTest : public SimDeviceTest {
 protected:
  // The exchange must be in the package before the load. The log is cleared last, so that tests
  // see the session's traffic from index 0 and not the loader's.
  Device loaded_device() {
    Device device = ready_device();
    auto app = synthetic_package(64);
    app.host_exchange = exchange();
    auto loader = Loader::create(device, zur_sim::sdk::build_bootloader());
    EXPECT_TRUE(loader.has_value());
    EXPECT_TRUE(loader->load(app, 0).has_value());
    // Must agree with command_page and command_offset in exchange(), or the simulator would look
    // for the command word in the wrong place.
    sim->set_command_location(kCommandPage, 8);
    sim->clear_access_log();
    return device;
  }

  // Creates and starts a session, by default on the unedited exchange. A function that returns a
  // value cannot use the ASSERT macros, hence EXPECT here.
  HostSession started(const Device& device, zur_package::HostExchange x = exchange()) {
    auto session = HostSession::create(device, std::move(x));
    EXPECT_TRUE(session.has_value());
    auto r = session->start();
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    return std::move(*session);
  }

  // Copies n bytes from a page as it stood at that acknowledgement, so later writes to the arena
  // do not show. The range must lie inside the page; an unknown page id makes at() throw.
  std::vector<std::uint8_t> page(const zur_sim::device::Acknowledgement& ack, std::uint32_t id, std::size_t from,
                                 std::size_t n) {
    const auto& p = ack.pages.at(id);
    return {p.begin() + static_cast<std::ptrdiff_t>(from), p.begin() + static_cast<std::ptrdiff_t>(from + n)};
  }
};

TEST_F(HostSessionTest, StartAttachesPagesAndHandshakes) {
  Device device = loaded_device();
  {
    HostSession session = started(device);
    EXPECT_EQ(session.attached(), (std::vector<std::uint32_t>{1, 2, 3}));
    auto buffers = sim->attached_buffers();
    ASSERT_EQ(buffers.size(), 3u);
    EXPECT_EQ(buffers.at(kInputPage).second, 256u);
    auto log = sim->access_log();
    EXPECT_EQ(log[0], (Event{Kind::Write, 0x3044, 0x800}));
    EXPECT_EQ(log[1], (Event{Kind::Write, 0x302C, 1}));
    // Entry 2 is left unchecked. Register 0x3030 reads 0 here, the same value the timeout messages
    // further down name as expected.
    EXPECT_EQ(log[3], (Event{Kind::Read, 0x3030, 0}));
    EXPECT_EQ(log[4], (Event{Kind::Ioctl, 0xED12, 0}));
    EXPECT_EQ(log[5], (Event{Kind::Write, 0x3044, 0x800}));
    // Cleared while the session still lives, so the log compared after the scope holds what its
    // destruction did and nothing else.
    sim->clear_access_log();
  }
  // Dropping the session detaches its pages in reverse order and writes nothing.
  EXPECT_EQ(sim->access_log(), (std::vector<Event>{{Kind::Ioctl, 0xC008ED0C, 3},
                                                   {Kind::Ioctl, 0xC008ED0C, 2},
                                                   {Kind::Ioctl, 0xC008ED0C, 1}}));
  expect_clean();
}

TEST_F(HostSessionTest, InitializeCopiesOneInputBatchAtEachEvenMark) {
  Device device = loaded_device();
  HostSession session = started(device);
  // One default step for each of the four marks that initialize declares.
  sim->script_marks(std::vector<MarkStep>(4));
  auto input = pattern(32, 4);
  auto call = session.invoke_streaming_deferred("initialize", input);
  ASSERT_TRUE(call.has_value()) << call.error().message();
  auto outputs = session.collect(*call);
  ASSERT_TRUE(outputs.has_value());
  EXPECT_TRUE(outputs->empty());

  auto acks = sim->acknowledgements();
  ASSERT_EQ(acks.size(), 4u);
  std::vector<std::uint8_t> zero(16, 0);
  std::vector<std::uint8_t> first(input.begin(), input.begin() + 16), second(input.begin() + 16, input.end());
  EXPECT_EQ(acks[0].command, 5u);
  EXPECT_EQ(page(acks[0], kInputPage, 0, 16), first);
  // The second batch must not be visible early: bytes 16 to 31 stay zero through acknowledgements
  // 0 and 1 and hold the second half of the input at acknowledgement 2.
  EXPECT_EQ(page(acks[0], kInputPage, 16, 16), zero);
  EXPECT_EQ(page(acks[1], kInputPage, 16, 16), zero);
  EXPECT_EQ(page(acks[2], kInputPage, 16, 16), second);
  expect_clean();
}

TEST_F(HostSessionTest, RunLeavesTheLastMarkToFinish) {
  Device device = loaded_device();
  HostSession session = started(device);
  auto result = pattern(12, 8);
  std::vector<MarkStep> steps(4);
  // The device puts the result in the output page at step 1, ahead of the acknowledgement that
  // finish makes, so the capture finds it there.
  steps[1].writes.push_back(PageWrite{kOutputPage, 0, result});
  sim->script_marks(steps);
  auto call = session.invoke_streaming_deferred("run", bytes({1, 2, 3, 4, 5, 6, 7, 8}));
  ASSERT_TRUE(call.has_value()) << call.error().message();
  // Four steps are scripted, but the invoke returns after three acknowledgements. The fourth
  // appears once finish has run, which is what lets a caller do other work in between.
  EXPECT_EQ(sim->acknowledgements().size(), 3u);
  auto outputs = session.finish(*call);
  ASSERT_TRUE(outputs.has_value()) << outputs.error().message();
  EXPECT_EQ(sim->acknowledgements().size(), 4u);
  EXPECT_EQ(*outputs, result);
  EXPECT_EQ(page(sim->acknowledgements()[0], kInputPage, 32, 8), bytes({1, 2, 3, 4, 5, 6, 7, 8}));
  // A second collect copies the outputs afresh.
  EXPECT_EQ(session.collect(*call), result);
  expect_clean();
}

// Both output slices of stream name bytes 0 to 3 of page 3 but different places in the output, 0
// and 4. Batch 0 therefore has to be copied out before the device overwrites it; a late capture
// would give 0xB in both halves.
TEST_F(HostSessionTest, OutputBatchesAreCapturedInOrder) {
  Device device = loaded_device();
  HostSession session = started(device);
  std::vector<MarkStep> steps(6);
  steps[3].writes.push_back(PageWrite{kOutputPage, 0, bytes({0xA, 0xA, 0xA, 0xA})});
  // After the host captured batch 0 at mark 4, the same page bytes carry batch 1.
  steps[4].writes.push_back(PageWrite{kOutputPage, 0, bytes({0xB, 0xB, 0xB, 0xB})});
  sim->script_marks(steps);
  auto call = session.invoke_streaming_deferred("stream", pattern(8, 1));
  ASSERT_TRUE(call.has_value()) << call.error().message();
  auto outputs = session.finish(*call);
  ASSERT_TRUE(outputs.has_value());
  EXPECT_EQ(*outputs, bytes({0xA, 0xA, 0xA, 0xA, 0xB, 0xB, 0xB, 0xB}));
  // No step is left over, so the call went through all six.
  EXPECT_EQ(sim->pending_mark_steps(), 0u);
  expect_clean();
}

TEST_F(HostSessionTest, SilentDeviceTimesOutAfterTenSeconds) {
  Device device = loaded_device();
  HostSession session = started(device);
  std::vector<MarkStep> steps(1);
  // The device leaves the first mark unanswered, so the wait can end only by running out of time.
  // The 3 in "phase 0/3" is run's mark count.
  steps[0].never_answer = true;
  sim->script_marks(steps);
  auto call = session.invoke_streaming_deferred("run", pattern(8, 1));
  ASSERT_FALSE(call.has_value());
  EXPECT_EQ(call.error().message(),
            "device timeout: host call run phase 0/3: device timeout: HSP register 0x3030: expected 0, observed 1");
  EXPECT_GE(*clock.elapsed, std::chrono::seconds(10));
  // The upper bound catches a wait that is run twice or restarted, which would take about 20
  // seconds.
  EXPECT_LT(*clock.elapsed, std::chrono::seconds(11));
}

TEST_F(HostSessionTest, PollCallbackServicesACheckpoint) {
  Device device = loaded_device();
  HostSession session = started(device);
  std::vector<MarkStep> steps(4);
  steps[0].held_reads = 3;
  steps[2].checkpoint = std::pair<std::uint16_t, std::uint32_t>{5, 0};
  sim->script_marks(steps);
  int calls = 0;
  int checkpoints = 0;
  // Counts its calls and clears the exception when bit 2 of the context state is set. The tile and
  // context, 5 and 0, must match the scripted checkpoint. Returning an error from here ends the
  // call.
  PollCallback poll = [&](const Device& d) -> std::expected<void, DriverError> {
    ++calls;
    auto state = d.tile_context_state(5, 0);
    if (!state) return std::unexpected(state.error());
    if ((*state & 2) != 0) {
      ++checkpoints;
      return d.clear_tile_exception(5, 0);
    }
    return {};
  };
  auto call = session.invoke_streaming_deferred_with_poll("initialize", pattern(32, 1), poll);
  ASSERT_TRUE(call.has_value()) << call.error().message();
  // The acknowledgement's read-back sees the first held read; two more and the checkpoint reach the callback.
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(checkpoints, 1);
  // State 1 means that bit 2 is gone after the callback's clear.
  EXPECT_EQ(sim->context(5, 0).state, 1u);
  expect_clean();

  // Two held reads per step: the acknowledgement's read-back takes the first, so the second is
  // still there to bring the refusing callback into play. The same session is used again after the
  // completed call.
  sim->script_marks(std::vector<MarkStep>(4, MarkStep{{}, 2, {}, false}));
  PollCallback refuse = [](const Device&) -> std::expected<void, DriverError> {
    return std::unexpected(DriverError::invalid("watchdog fired"));
  };
  auto refused = session.invoke_streaming_deferred_with_poll("initialize", pattern(32, 1), refuse);
  ASSERT_FALSE(refused.has_value());
  // A callback's own error is no timeout, even in the wait after an
  // acknowledgement.
  EXPECT_EQ(refused.error(), DriverError::invalid("watchdog fired"));
  EXPECT_EQ(refused.error().message(), "invalid device data: watchdog fired");
}

// The waits of a call with a callback last the session's poll timeout, and
// only running out of it is a timeout, named with its phase.
TEST_F(HostSessionTest, PollWaitsLastThePollTimeout) {
  struct Case {
    const char* name;
    std::optional<std::chrono::seconds> poll_timeout;
    std::chrono::seconds expected;
  };
  const Case cases[] = {
      {"unset", std::nullopt, std::chrono::seconds(10)},
      {"longer", std::chrono::seconds(600), std::chrono::seconds(600)},
      {"shorter", std::chrono::seconds(2), std::chrono::seconds(2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Run per case in addition to the pair the framework runs around the test body, so SetUp and
    // TearDown must both stand being repeated.
    SetUp();
    {
      // The inner scope destroys the session and then the device before TearDown runs.
      Device device = loaded_device();
      HostSession session = started(device);
      if (c.poll_timeout) session.set_poll_timeout(*c.poll_timeout);
      std::vector<MarkStep> steps(1);
      steps[0].never_answer = true;
      sim->script_marks(steps);
      // Measured from here because the loading and starting above may already have moved the
      // clock.
      const auto before = *clock.elapsed;
      PollCallback keep_waiting = [](const Device&) -> std::expected<void, DriverError> { return {}; };
      auto call = session.invoke_streaming_deferred_with_poll("run", pattern(8, 1), keep_waiting);
      ASSERT_FALSE(call.has_value());
      EXPECT_EQ(call.error(), DriverError::timeout("host call run phase 0/3: device timeout: HSP register 0x3030: "
                                                   "expected 0, observed 1"));
      EXPECT_GE(*clock.elapsed - before, c.expected);
      EXPECT_LT(*clock.elapsed - before, c.expected + std::chrono::seconds(1));
    }
    TearDown();
  }
}

TEST_F(HostSessionTest, RefusesBadCallsBeforeTouchingTheDevice) {
  Device device = loaded_device();
  auto unstarted = HostSession::create(device, exchange());
  ASSERT_TRUE(unstarted.has_value());
  // The exchange lists pages to attach, so a call before start is refused. With no such pages the
  // start can be skipped, as a later test shows.
  EXPECT_EQ(unstarted->invoke_streaming_deferred("run", pattern(8, 1)).error().message(),
            "invalid device data: host session not attached");

  // Sessions take exchanges nobody validated: sums near 2^64 must not wrap.
  constexpr std::uint64_t kNearTop = ~std::uint64_t{0} - 7;
  struct Case {
    const char* name;
    std::size_t input;
    const char* message;
    std::function<void(zur_package::HostExchange&)> edit = [](auto&) {};
  };
  // The input length is checked against the slices first, so the case whose edited input slice has
  // size 16 passes 16 bytes to get as far as the page check. Output slice 250 + 12 ends at 262,
  // past the page's 256. Batch end 5 exceeds run's single input slice, and ends 2, 1 go backwards.
  const Case cases[] = {
      {"run", 9, "invalid device data: run expects 8 bytes"},
      {"nothing", 0, "invalid device data: unknown host call nothing"},
      // A hand-edited package: mark 6 would need a second output batch.
      {"run", 8, "invalid device data: host call run has 7 marks for 1 input and 1 output batches",
       [](auto& x) { x.calls[1].mark_count = 7; }},
      {"run", 16, "invalid device data: input slice outside page 2",
       [&](auto& x) { x.calls[1].inputs[0] = HostSlice{kInputPage, kNearTop, 0, 16}; }},
      {"run", 8, "invalid device data: output slice outside page 3",
       [&](auto& x) { x.calls[1].outputs[0] = HostSlice{kOutputPage, 250, 0, 12}; }},
      {"run", 8, "invalid device data: output slice outside the call's output",
       [&](auto& x) { x.calls[1].outputs[0] = HostSlice{kOutputPage, 0, kNearTop, 16}; }},
      {"run", 8, "invalid device data: missing output page", [](auto& x) { x.calls[1].outputs[0].page = 9; }},
      {"run", 8, "package error: invalid package: host call run has invalid input batch boundary 5",
       [](auto& x) { x.calls[1].input_batch_ends = {5}; }},
      {"stream", 8, "package error: invalid package: host call stream has invalid output batch boundary 1",
       [](auto& x) { x.calls[2].output_batch_ends = {2, 1}; }},
      {"run", 8, "invalid device data: command word outside command page",
       [](auto& x) { x.command_offset = ~std::uint64_t{0} - 1; }},
  };
  for (const auto& c : cases) {
    auto x = exchange();
    c.edit(x);
    // Starting succeeds even with the edited exchange; the refusal has to come from the invoke.
    HostSession session = started(device, x);
    // A refused call must leave the arena as it was, with no input or command half written.
    auto arena_before = std::vector<std::uint8_t>(session.arena().begin(), session.arena().end());
    sim->clear_access_log();
    auto call = session.invoke_streaming_deferred(c.name, pattern(c.input, 1));
    ASSERT_FALSE(call.has_value()) << c.message;
    EXPECT_EQ(call.error().message(), c.message);
    EXPECT_TRUE(sim->access_log().empty()) << c.message;
    EXPECT_TRUE(std::equal(arena_before.begin(), arena_before.end(), session.arena().begin())) << c.message;
  }
}

TEST(HostSlices, SliceOutsideItsPageOrBufferIsRefusedBeforeAnyCopy) {
  // The page starts the arena, with guard bytes before it that a wrapped copy would hit.
  std::vector<std::uint8_t> memory(64 + 256, 0);
  // A wrapped offset of 2^64 - 8 would land 8 bytes before the arena, in the last guard bytes, and
  // not outside the vector.
  std::span<std::uint8_t> arena = std::span(memory).subspan(64);
  const std::unordered_map<std::uint32_t, HostPageRange> ranges{{7, {0, 256}}};
  constexpr std::uint64_t kNearTop = ~std::uint64_t{0} - 7;
  struct Case {
    HostSlice slice;
    const char* input_message;
    const char* output_message;
  };
  const Case cases[] = {
      {{7, kNearTop, 0, 16}, "input slice outside page 7", "output slice outside page 7"},
      {{7, 250, 0, 16}, "input slice outside page 7", "output slice outside page 7"},
      {{7, 0, kNearTop, 16}, "input slice outside the call's input", "output slice outside the call's output"},
      {{7, 0, 8, 16}, "input slice outside the call's input", "output slice outside the call's output"},
      {{9, 0, 0, 16}, "missing input page", "missing output page"},
  };
  const std::vector<std::uint8_t> input(16, 0xAA);
  for (const auto& c : cases) {
    auto copied = copy_input_slice(arena, ranges, c.slice, input);
    ASSERT_FALSE(copied.has_value()) << c.input_message;
    EXPECT_EQ(copied.error(), DriverError::invalid(c.input_message));
    OutputCapture capture{std::vector<std::uint8_t>(16, 0), 0};
    // The capture starts as zeros and the page as 0xBB, so a copy made before the refusal would
    // show in the capture.
    std::fill(arena.begin(), arena.end(), 0xBB);
    auto captured = capture_output_slice(arena, ranges, c.slice, capture);
    ASSERT_FALSE(captured.has_value()) << c.output_message;
    EXPECT_EQ(captured.error(), DriverError::invalid(c.output_message));
    EXPECT_EQ(capture.bytes, std::vector<std::uint8_t>(16, 0));
    EXPECT_EQ(capture.captured, 0u);
  }
  EXPECT_TRUE(std::all_of(memory.begin(), memory.begin() + 64, [](auto b) { return b == 0; }));

  // Slices that fit copy as before.
  ASSERT_TRUE(copy_input_slice(arena, ranges, HostSlice{7, 240, 0, 16}, input).has_value());
  EXPECT_TRUE(std::equal(input.begin(), input.end(), arena.begin() + 240));
  OutputCapture capture{std::vector<std::uint8_t>(16, 0), 0};
  ASSERT_TRUE(capture_output_slice(arena, ranges, HostSlice{7, 240, 0, 16}, capture).has_value());
  EXPECT_EQ(capture.bytes, input);
  EXPECT_EQ(capture.captured, 1u);
}

TEST_F(HostSessionTest, CallWithoutMarksOnlyWritesItsCommand) {
  Device device = loaded_device();
  auto x = exchange();
  x.attached_pages.clear();
  // With no marks there is nothing to wait for, so the call succeeds with an empty access log and
  // the command goes into the arena alone.
  x.calls[1].mark_count = 0;
  auto session = HostSession::create(device, x);
  ASSERT_TRUE(session.has_value());
  // Nothing to attach: calls are accepted without a start.
  auto call = session->invoke_streaming_deferred("run", pattern(8, 1));
  ASSERT_TRUE(call.has_value());
  EXPECT_TRUE(sim->access_log().empty());
  auto outputs = session->collect(*call);
  ASSERT_TRUE(outputs.has_value());
  // Nothing was captured, so the output is run's 12 bytes, still zero.
  EXPECT_EQ(*outputs, std::vector<std::uint8_t>(12, 0));
  const auto& command = session->page_ranges().at(kCommandPage);
  // The arena holds all pages, so the command page's own offset is added to command_offset 8; 9 is
  // run's command.
  EXPECT_EQ(session->arena()[command.offset + 8], 9);
}

TEST_F(HostSessionTest, FailedAttachmentDetachesWhatWasAttached) {
  Device device = loaded_device();
  auto x = exchange();
  // Index 1 is the input page, second in the attach order. The command page is attached by then
  // and has to be detached again, which the last log entry shows.
  x.pages[1].size = 0;  // an empty page cannot be attached
  auto session = HostSession::create(device, x);
  ASSERT_TRUE(session.has_value());
  auto r = session->start();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "invalid device data: empty host buffer");
  EXPECT_TRUE(session->attached().empty());
  EXPECT_EQ(sim->access_log().back(), (Event{Kind::Ioctl, 0xC008ED0C, kCommandPage}));
  EXPECT_TRUE(sim->attached_buffers().empty());
}

// A batch starts where the previous one ended, the first at 0: ends 2, 3, 7 give 0 to 2, 2 to 3
// and 3 to 7, with the end excluded. No ends give no batches.
TEST(HostBatchRanges, CutSlicesAtTheirEnds) {
  std::vector<std::uint32_t> ends{2, 3, 7};
  EXPECT_EQ(host_batch_ranges(ends), (std::vector<std::pair<std::size_t, std::size_t>>{{0, 2}, {2, 3}, {3, 7}}));
  EXPECT_TRUE(host_batch_ranges({}).empty());
}

}  // namespace
}  // namespace zur_driver::testing
