// The stress run under its watchdog against the scripted simulated device: a
// run that never answers makes the watchdog print the live exchange state
// before the run's own error, and a failing watchdog fails the run.
#include "quorvel/run_exchange_stress.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <iostream>
#include <limits>
#include <optional>
#include <sstream>
#include <thread>

#include "quorvel/run_timeout.hpp"
#include "quorvel/tests/scripted_device_support.hpp"
#include "zur-driver/tests/loader_fixture.hpp"
#include "zur-runtime/runtime.hpp"
#include "zur-sim/sdk/bootloader.hpp"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using zur_package::HostCall;
using zur_package::HostSlice;
using zur_sim::device::MarkStep;

constexpr std::uint32_t kStressCommandPage = 1, kStressInputPage = 2, kStressOutputPage = 3;

zur_package::Application stress_session_package() {
  auto app = zur_driver::testing::synthetic_package(64);
  auto& x = app.host_exchange;
  x.initial_mark = 1;
  x.command_page = kStressCommandPage;
  x.command_offset = 8;
  x.pages = {{kStressCommandPage, 64}, {kStressInputPage, 256}, {kStressOutputPage, 256}};
  x.attached_pages = {kStressCommandPage, kStressInputPage, kStressOutputPage};
  x.calls.push_back(HostCall{"run", 9, 3, 1, {HostSlice{kStressInputPage, 0, 0, 4}}, {}, {1}, {}});
  return app;
}

// Standard error captured for one scope.
class CerrCapture {
 public:
  CerrCapture() : old_(std::cerr.rdbuf(text_.rdbuf())) {}
  ~CerrCapture() { std::cerr.rdbuf(old_); }
  std::string text() const { return text_.str(); }

 private:
  std::ostringstream text_;
  std::streambuf* old_;
};

class ExchangeStressWatchdog : public quorvel_test::ScriptedDeviceTest {
 protected:
  void TearDown() override {
    quorvel::set_exchange_watchdog_hook({});
    ScriptedDeviceTest::TearDown();
  }
};

TEST_F(ExchangeStressWatchdog, AHungRunPrintsTheLiveStateAndAFailingWatchdogFailsTheRun) {
  struct Case {
    const char* name;
    bool panics;
    std::string error_start;
  };
  const Case cases[] = {
      {"hung tile", false, ""},
      {"watchdog fails", true, "exchange watchdog panicked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    clock.step = std::chrono::milliseconds(25);
    const auto app = stress_session_package();
    auto runtime = zur_runtime::Runtime::open("sim:z600", quorvel_test::kEmptyCapture);
    ASSERT_TRUE(runtime.has_value());
    runtime->device().set_clock(clock.clock());
    auto load = runtime->load(app, zur_sim::sdk::build_bootloader(), 0);
    ASSERT_TRUE(load.has_value()) << zur_common::chain_of(load.error()).message;
    sim->set_command_location(kStressCommandPage, 8);
    std::vector<MarkStep> steps(2);
    steps[0].never_answer = true;
    sim->script_marks(steps);
    // Logical tile 1 (physical 2) shows exchange state and a receive error.
    sim->set_exchange_state(2, 0x10, 0x20);
    sim->set_receive_error(2, 3);
    sim->set_context(2, 0, quorvel_test::stopped_context(2, 0x5C010, 0));
    // With a zero timeout the watchdog reports only if the run has not ended
    // by the time it looks; the fake clock lets the hung call end at once, so
    // the call's first wait holds until the watchdog has started and looked.
    std::promise<void> watchdog_started;
    std::shared_future<void> started = watchdog_started.get_future().share();
    if (c.panics) {
      quorvel::set_exchange_watchdog_hook([] { throw std::runtime_error("hook"); });
    } else {
      quorvel::set_exchange_watchdog_hook([&watchdog_started] { watchdog_started.set_value(); });
      *clock.on_sleep = [started, first = std::make_shared<bool>(true)](int) {
        if (!*first) return;
        *first = false;
        started.wait_for(std::chrono::seconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      };
    }

    quorvel::exchange_stress::StressPackage package{.application = app};
    package.active_tiles = 2;
    quorvel::exchange_stress::Transfer transfer;
    transfer.source = 0;
    transfer.destinations = {1};
    transfer.addresses = {0x60000};
    package.transfers = {transfer};
    auto session = runtime->host_session(app);
    ASSERT_TRUE(session.has_value());
    ASSERT_TRUE(session->start().has_value());
    CerrCapture err;
    auto ran = quorvel::run_exchange_stress(package, runtime->device(), *session, std::chrono::seconds(0));
    ASSERT_FALSE(ran.has_value());
    SCOPED_TRACE(ran.error().message);
    if (c.panics) {
      EXPECT_EQ(ran.error().message, c.error_start);
      EXPECT_EQ(err.text(), "");
    } else {
      EXPECT_THAT(err.text(), StartsWith("exchange watchdog: logical=0 physical="));
      EXPECT_THAT(err.text(), HasSubstr("; logical=1 physical=2 context=Ok(2) ererr=Ok("));
      EXPECT_THAT(err.text(), HasSubstr("exchange=Ok((16, 32)) status=Some(Ok("));
    }
    TearDown();
  }
}

// The run's device accesses in order: the deferred "run" call with its four
// zero bytes, the write of 1 to 0x3030 (a fourth acknowledgement for the
// tiles), the completion wait, then the collection of what the tiles left in
// the output page as they finished, checked against the expected span.
TEST_F(ExchangeStressWatchdog, AHealthyRunCallsWritesWaitsCollectsAndChecksInThatOrder) {
  using zur_sim::device::AccessEvent;
  auto app = stress_session_package();
  app.host_exchange.calls[0].outputs = {HostSlice{kStressOutputPage, 0, 0, 8}};
  app.host_exchange.calls[0].output_batch_ends = {1};
  const std::uint16_t tile = static_cast<std::uint16_t>(app.tiles.front().physical_tile);
  const std::uint32_t tile_states = 0x30000 + tile * 0x40u;
  auto runtime = zur_runtime::Runtime::open("sim:z600", quorvel_test::kEmptyCapture);
  ASSERT_TRUE(runtime.has_value());
  runtime->device().set_clock(clock.clock());
  auto load = runtime->load(app, zur_sim::sdk::build_bootloader(), 0);
  ASSERT_TRUE(load.has_value()) << zur_common::chain_of(load.error()).message;
  sim->set_command_location(kStressCommandPage, 8);
  sim->script_marks(std::vector<MarkStep>(4));
  auto session = runtime->host_session(app);
  ASSERT_TRUE(session.has_value());
  ASSERT_TRUE(session->start().has_value());

  // The tile still runs when the host starts waiting; at the wait's first
  // sleep it leaves its two result words in the output page and finishes.
  sim->set_context(tile, 0, quorvel_test::stopped_context(1, 0x4C100, 0));
  const std::vector<std::uint8_t> results = quorvel_test::word_bytes({0x11223344, 0x55667788});
  const std::uint64_t output_at = session->page_ranges().at(kStressOutputPage).offset;
  auto* arena = const_cast<std::uint8_t*>(session->arena().data());
  *clock.on_sleep = [&](int) {
    std::copy(results.begin(), results.end(), arena + output_at);
    sim->set_context(tile, 0, zur_sim::device::TileContext{});
  };

  quorvel::exchange_stress::StressPackage package{.application = app};
  package.active_tiles = 2;
  quorvel::exchange_stress::Transfer transfer;
  transfer.source = 0;
  transfer.destinations = {1};
  transfer.addresses = {0x60000};
  package.transfers = {transfer};
  package.expected = {{1, 0x60000, {0x11223344, 0x55667788}}};
  sim->clear_access_log();
  const int sleeps_before = *clock.sleeps;
  CerrCapture err;
  // The largest "--timeout-seconds" means no practical limit: the watchdog
  // stays quiet and the completion wait does not give up at once.
  auto ran = quorvel::run_exchange_stress(package, runtime->device(), *session,
                                          quorvel::run_timeout(std::numeric_limits<std::uint64_t>::max()));
  ASSERT_TRUE(ran.has_value()) << ran.error().message;
  EXPECT_EQ(err.text(), "exchange hardwareReadback=PASS spans=1 words=2\n");

  // Three acknowledgements of the "run" call (command 9, the input page's
  // first four bytes zero), then the run's own write.
  const auto acks = sim->acknowledgements();
  ASSERT_EQ(acks.size(), 4u);
  EXPECT_EQ(acks[0].command, std::optional<std::uint32_t>(9));
  const auto& input = acks[0].pages.at(kStressInputPage);
  EXPECT_EQ(std::vector<std::uint8_t>(input.begin(), input.begin() + 4), std::vector<std::uint8_t>(4, 0));
  const auto log = sim->access_log();
  const auto is_ack_write = [](const AccessEvent& e) {
    return e.kind == AccessEvent::Kind::Write && e.target == 0x3030 && e.value == 1;
  };
  const auto is_state_read = [&](const AccessEvent& e) {
    return e.kind == AccessEvent::Kind::Read && e.target == tile_states;
  };
  ASSERT_EQ(std::ranges::count_if(log, is_ack_write), 4);
  const auto last_write = std::find_if(log.rbegin(), log.rend(), is_ack_write).base() - 1;
  ASSERT_NE(last_write + 1, log.end());
  EXPECT_EQ((last_write + 1)->kind, AccessEvent::Kind::Read);
  EXPECT_EQ((last_write + 1)->target, 0x3030u);
  // The completion wait reads the supervisor only after the write: a pass
  // before the sleep, one after it, and the worker contexts.
  EXPECT_EQ(std::count_if(log.begin(), last_write, is_state_read), 0);
  EXPECT_EQ(std::count_if(last_write, log.end(), is_state_read), 2 + 6);
  EXPECT_EQ(*clock.sleeps - sleeps_before, 1);
}

}  // namespace
