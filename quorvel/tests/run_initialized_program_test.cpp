// The session step of every graph runner against the simulated device with
// scripted tiles: one case per way it can end, each checking what reached
// standard error, the error returned, and that the session's pages were
// released.
#include "quorvel/run_initialized_program.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <sstream>

#include "quorvel/tests/scripted_device_support.hpp"
#include "zur-driver/tests/loader_fixture.hpp"
#include "zur-runtime/runtime.hpp"
#include "zur-sim/sdk/bootloader.hpp"

namespace {

using ::testing::StartsWith;
using zur_package::HostCall;
using zur_package::HostSlice;
using zur_sim::device::MarkStep;
using zur_sim::device::PageWrite;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kSessionCommandPage = 1, kSessionInputPage = 2, kSessionOutputPage = 3;
constexpr std::uint32_t kInitializeCommand = 5, kRunCommand = 9;
const Bytes kEmptyConfiguration{'Z', 'U', 'R', 'C', 'F', 'G', '1', 0, 0, 0, 0, 0};
const Bytes kOutput(12, 0xA5);

// "initialize" takes 16 weight bytes; "run", built for `invocations` calls,
// takes 8 input bytes and returns 12 output bytes. Physical tiles 63..0.
zur_package::Application session_package(std::uint32_t invocations, bool with_weights) {
  auto app = zur_driver::testing::synthetic_package(64);
  auto& x = app.host_exchange;
  x.initial_mark = 1;
  x.command_page = kSessionCommandPage;
  x.command_offset = 8;
  x.pages = {{kSessionCommandPage, 64}, {kSessionInputPage, 256}, {kSessionOutputPage, 256}};
  x.attached_pages = {kSessionCommandPage, kSessionInputPage, kSessionOutputPage};
  x.calls.push_back(
      HostCall{"initialize", kInitializeCommand, 2, 1, {HostSlice{kSessionInputPage, 0, 0, 16}}, {}, {1}, {}});
  x.calls.push_back(HostCall{"run",
                             kRunCommand,
                             3,
                             invocations,
                             {HostSlice{kSessionInputPage, 32, 0, 8}},
                             {HostSlice{kSessionOutputPage, 0, 0, 12}},
                             {1},
                             {1}});
  if (with_weights) app.weights.push_back(zur_package::Binding{"w", "u32", {4}, {}});
  return app;
}

// The marks of "initialize" (two) and of "run" (four, its output written
// before the second acknowledgement).
std::vector<MarkStep> session_marks(bool with_weights) {
  std::vector<MarkStep> steps(with_weights ? 6 : 4);
  steps[with_weights ? 3 : 1].writes.push_back(PageWrite{kSessionOutputPage, 0, kOutput});
  return steps;
}

class RunInitializedProgramTest : public quorvel_test::ScriptedDeviceTest {
 protected:
  zur_runtime::Runtime loaded(const zur_package::Application& app) {
    // The ten-second mark wait of a silent device passes in a few hundred looks.
    clock.step = std::chrono::milliseconds(25);
    auto runtime = zur_runtime::Runtime::open("sim:z600", kEmptyConfiguration);
    EXPECT_TRUE(runtime.has_value());
    runtime->device().set_clock(clock.clock());
    EXPECT_TRUE(runtime->load(app, zur_sim::sdk::build_bootloader(), 0).has_value());
    sim->set_command_location(kSessionCommandPage, 8);
    return std::move(*runtime);
  }
};

TEST_F(RunInitializedProgramTest, RunsInitializeOnlyWithWeightsAndReturnsTheOutputImage) {
  for (bool with_weights : {false, true}) {
    SCOPED_TRACE(with_weights);
    SetUp();
    const auto app = session_package(1, with_weights);
    auto runtime = loaded(app);
    sim->script_marks(session_marks(with_weights));
    std::ostringstream err;
    // Without weights the (empty) weight image is never sent.
    const Bytes weights = with_weights ? Bytes(16, 0x77) : Bytes{};
    auto output = quorvel::run_initialized_program(runtime, app, weights, Bytes(8, 0x11), 3, err);
    ASSERT_TRUE(output.has_value()) << output.error().message;
    EXPECT_EQ(*output, kOutput);
    std::vector<std::optional<std::uint32_t>> commands;
    for (const auto& ack : sim->acknowledgements()) commands.push_back(ack.command);
    ASSERT_EQ(commands.size(), with_weights ? 6u : 4u);
    EXPECT_EQ(commands.front(), with_weights ? kInitializeCommand : kRunCommand);
    EXPECT_EQ(commands.back(), kRunCommand);
    EXPECT_EQ(err.str(), "");
    EXPECT_TRUE(sim->attached_buffers().empty());
    TearDown();
  }
}

// A phase may take the device longer than the session's ten seconds (a
// device-scale package on the simulated device): every wait of the run,
// including the last acknowledgement, lasts as long as the run's timeout.
TEST_F(RunInitializedProgramTest, EveryWaitOfTheRunLastsTheRunsTimeout) {
  struct Case {
    std::size_t held_step;
    std::uint64_t timeout_seconds;
    bool passes;
  };
  // 800 held reads at 25 ms a look keep the acknowledgement set for 20 s.
  for (const Case c : {Case{1, 60, true}, Case{3, 60, true}, Case{1, 15, false}, Case{3, 15, false}}) {
    SCOPED_TRACE(testing::Message() << "step " << c.held_step << ", timeout " << c.timeout_seconds);
    SetUp();
    const auto app = session_package(1, false);
    auto runtime = loaded(app);
    auto steps = session_marks(false);
    steps[c.held_step].held_reads = 800;
    sim->script_marks(steps);
    std::ostringstream err;
    auto output = quorvel::run_initialized_program(runtime, app, {}, Bytes(8, 0x11), c.timeout_seconds, err);
    if (c.passes) {
      ASSERT_TRUE(output.has_value()) << output.error().message;
      EXPECT_EQ(*output, kOutput);
    } else {
      ASSERT_FALSE(output.has_value());
      EXPECT_THAT(output.error().message, testing::HasSubstr("HSP register 0x3030: expected 0, observed 1"));
    }
    TearDown();
  }
}

TEST_F(RunInitializedProgramTest, EveryFailureEndsTheSessionAndSaysWhere) {
  struct Case {
    const char* name;
    std::uint32_t invocations = 1;
    bool without_run = false;
    // Scripts the device for the case.
    std::function<void(zur_sim::device::SimulatedDevice&)> script;
    std::string message;
    // The start of what goes to standard error (empty: nothing).
    std::string err;
    // The message of the error's cause (none: no cause).
    std::optional<std::string> cause;
  };
  // Tile 5 (list position 58) stopped where no segment lies.
  const auto stop_tile_5 = [](zur_sim::device::SimulatedDevice& sim) {
    sim.set_context(5, 0, quorvel_test::stopped_context(2, 0x70000, 12));
  };
  const std::string diagnostics =
      "counts=[63, 0, 1, 0] firstUnexpected=[(5, 2)] contexts=[(5, 2, Some(Ok(InvalidInstruction)), Ok(458752), ";
  const Case cases[] = {
      {"no run call", 1, true, {}, "package has no run call", "", std::nullopt},
      {"built for two calls",
       2,
       false,
       {},
       "requested 1 inference calls, but the package was built for 2",
       "",
       std::nullopt},
      {"start fails", 1, false,
       [&](auto& sim) {
         stop_tile_5(sim);
         sim.fail_request(zur_driver::REQ_ATTACH_HOST_BUFFER, EIO);
       },
       "attach host buffer: Input/output error", "startFailureDiagnostics=" + diagnostics, "Input/output error"},
      {"run never answers", 1, false,
       [&](auto& sim) {
         stop_tile_5(sim);
         std::vector<MarkStep> steps(4);
         steps[0].never_answer = true;
         sim.script_marks(steps);
       },
       "device timeout: host call run phase 0/3: device timeout: HSP register 0x3030: expected 0, observed 1",
       "runFailureDiagnostics=" + diagnostics, std::nullopt},
      {"a tile did not complete", 1, false,
       [&](auto& sim) {
         stop_tile_5(sim);
         sim.script_marks(session_marks(false));
       },
       "deviceFailureDiagnostics=" + diagnostics, "",
       "supervisors did not complete: counts=[63, 0, 1, 0] firstUnexpected=[(5, 2)]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    auto app = session_package(c.invocations, false);
    if (c.without_run) app.host_exchange.calls.pop_back();
    auto runtime = loaded(app);
    if (c.script) c.script(*sim);
    std::ostringstream err;
    auto r = quorvel::run_initialized_program(runtime, app, {}, Bytes(8, 0x11), 0, err);
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().message, StartsWith(c.message));
    if (!c.cause) {
      EXPECT_EQ(r.error().source, nullptr);
    } else {
      ASSERT_NE(r.error().source, nullptr);
      EXPECT_EQ(r.error().source->message, *c.cause);
    }
    if (c.err.empty()) {
      EXPECT_EQ(err.str(), "");
    } else {
      EXPECT_THAT(err.str(), StartsWith(c.err));
      EXPECT_EQ(std::ranges::count(err.str(), '\n'), 1);
      EXPECT_TRUE(err.str().ends_with("\n"));
    }
    // Nothing reached the device before the refusals; every session was released.
    if (c.script == nullptr) {
      EXPECT_TRUE(sim->acknowledgements().empty());
    }
    EXPECT_TRUE(sim->attached_buffers().empty());
    TearDown();
  }
}

}  // namespace
