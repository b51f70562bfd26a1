// The initialize-then-N-runs loop against the simulated device with scripted
// tiles: inputs per call, every output checked, the completion check after
// the last call, and the refusals before a session is opened.
#include "quorvel/tests/scripted_device_support.hpp"
#include "quorvel/run_checked_inferences.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "zur-driver/tests/loader_fixture.hpp"
#include "zur-sim/device/simulated_device.hpp"
#include "zur-sim/sdk/bootloader.hpp"

namespace {

using zur_package::HostCall;
using zur_package::HostSlice;
using zur_sim::device::MarkStep;
using zur_sim::device::PageWrite;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kCommandPage = 1, kInputPage = 2, kOutputPage = 3;

// "initialize" takes 16 weight bytes in one batch; "run", built for
// `invocations` calls, takes 8 input bytes and returns 12 output bytes.
zur_package::Application package(std::uint32_t invocations, bool with_weights) {
  auto app = zur_driver::testing::synthetic_package(64);
  auto& x = app.host_exchange;
  x.initial_mark = 1;
  x.command_page = kCommandPage;
  x.command_offset = 8;
  x.pages = {{kCommandPage, 64}, {kInputPage, 256}, {kOutputPage, 256}};
  x.attached_pages = {kCommandPage, kInputPage, kOutputPage};
  x.calls.push_back(HostCall{"initialize", 5, 2, 1, {HostSlice{kInputPage, 0, 0, 16}}, {}, {1}, {}});
  x.calls.push_back(HostCall{"run", 9, 3, invocations, {HostSlice{kInputPage, 32, 0, 8}},
                             {HostSlice{kOutputPage, 0, 0, 12}}, {1}, {1}});
  if (with_weights) app.weights.push_back(zur_package::Binding{"w", "u32", {4}, {}});
  return app;
}

Bytes output_of(std::uint8_t call) { return Bytes(12, static_cast<std::uint8_t>(0xA0 + call)); }

// Marks of one "run" call: the output appears before the second acknowledgement.
std::vector<MarkStep> run_marks(std::uint8_t call) {
  std::vector<MarkStep> steps(4);
  steps[1].writes.push_back(PageWrite{kOutputPage, 0, output_of(call)});
  return steps;
}

class RunCheckedInferencesTest : public quorvel_test::ScriptedDeviceTest {
 protected:

  std::optional<zur_runtime::Runtime> loaded(const zur_package::Application& app) {
    auto runtime = loaded_runtime(app, 0);
    sim->set_command_location(kCommandPage, 8);
    return runtime;
  }

  // Records every completion check and every output the loop hands over.
  quorvel::DeviceChecks checks(bool complete) {
    return quorvel::DeviceChecks{
        [this, complete](const zur_driver::Device&, const zur_package::Application&,
                         std::uint64_t timeout) -> std::expected<void, zur_common::Error> {
          completion_checks.push_back(timeout);
          if (complete) return {};
          return std::unexpected(zur_common::Error::msg("tile 3 did not complete"));
        },
        [](const zur_driver::Device&, const zur_package::Application&) { return std::string("[tile 3 stopped]"); }};
  }

  std::vector<std::uint64_t> completion_checks;
};

TEST_F(RunCheckedInferencesTest, EveryCallGetsItsInputAndEveryOutputIsChecked) {
  const auto app = package(3, true);
  auto runtime = loaded(app);
  std::vector<MarkStep> steps(2);  // "initialize"
  for (std::uint8_t call = 0; call < 3; ++call) {
    const auto marks = run_marks(call);
    steps.insert(steps.end(), marks.begin(), marks.end());
  }
  sim->script_marks(steps);
  std::uint32_t built = 0;
  std::vector<std::pair<std::uint32_t, Bytes>> seen;
  const auto builder = [&](std::uint32_t call) -> std::expected<Bytes, zur_common::Error> {
    ++built;
    return Bytes(8, static_cast<std::uint8_t>(call + 1));
  };
  // The check records a failure for call 1 and the loop goes on.
  std::vector<std::string> failures;
  const auto check = [&](std::uint32_t call, std::span<const std::uint8_t> output) {
    seen.emplace_back(call, Bytes(output.begin(), output.end()));
    if (call == 1) failures.push_back("call 1 differs");
  };
  std::ostringstream err;
  auto last = quorvel::run_checked_inferences(*runtime, app, Bytes(16, 0x77), builder, check, 9, 3, checks(true), err);
  ASSERT_TRUE(last.has_value()) << last.error().message;
  EXPECT_EQ(*last, output_of(2));
  EXPECT_EQ(built, 3u);
  ASSERT_EQ(seen.size(), 3u);
  for (std::uint8_t call = 0; call < 3; ++call) EXPECT_EQ(seen[call], std::make_pair(std::uint32_t{call}, output_of(call)));
  EXPECT_EQ(failures, std::vector<std::string>{"call 1 differs"});
  EXPECT_EQ(completion_checks, std::vector<std::uint64_t>{9});  // after the last call only
  // The weights went up once, then each call's own input.
  const auto acks = sim->acknowledgements();
  ASSERT_EQ(acks.size(), 14u);
  EXPECT_EQ(Bytes(acks[0].pages.at(kInputPage).begin(), acks[0].pages.at(kInputPage).begin() + 16), Bytes(16, 0x77));
  for (std::size_t call = 0; call < 3; ++call) {
    const auto& page = acks[2 + 4 * call].pages.at(kInputPage);
    EXPECT_EQ(Bytes(page.begin() + 32, page.begin() + 40), Bytes(8, static_cast<std::uint8_t>(call + 1)));
  }
  EXPECT_EQ(err.str(), "");
}

TEST_F(RunCheckedInferencesTest, RefusalsAndFailures) {
  const auto never = [](std::uint32_t, std::span<const std::uint8_t>) { ADD_FAILURE() << "no output expected"; };
  const auto inputs = [](std::uint32_t) -> std::expected<Bytes, zur_common::Error> { return Bytes(8, 1); };
  std::ostringstream err;
  {
    // Another call count: refused before a session is opened (no marks were scripted).
    const auto app = package(2, false);
    auto runtime = loaded(app);
    auto r = quorvel::run_checked_inferences(*runtime, app, {}, inputs, never, 9, 1, checks(true), err);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "requested 1 inference calls, but the package was built for 2");
    EXPECT_TRUE(sim->attached_buffers().empty());
  }
  {
    auto app = package(1, false);
    app.host_exchange.calls.pop_back();
    auto runtime = loaded(app);
    auto r = quorvel::run_checked_inferences(*runtime, app, {}, inputs, never, 9, 1, checks(true), err);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "package has no run call");
  }
  {
    // The input builder's error ends the loop; without weights "initialize" never runs.
    const auto app = package(1, false);
    auto runtime = loaded(app);
    const auto failing = [](std::uint32_t) -> std::expected<Bytes, zur_common::Error> {
      return std::unexpected(zur_common::Error::msg("no input"));
    };
    auto r = quorvel::run_checked_inferences(*runtime, app, {}, failing, never, 9, 1, checks(true), err);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "no input");
    EXPECT_TRUE(sim->acknowledgements().empty());
  }
  {
    // A failed completion check carries the diagnostics; the output is not checked.
    const auto app = package(1, false);
    auto runtime = loaded(app);
    sim->script_marks(run_marks(0));
    auto r = quorvel::run_checked_inferences(*runtime, app, {}, inputs, never, 4, 1, checks(false), err);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "deviceFailureDiagnostics=[tile 3 stopped]");
    ASSERT_NE(r.error().source, nullptr);
    EXPECT_EQ(r.error().source->message, "tile 3 did not complete");
  }
  EXPECT_EQ(err.str(), "");
}

}  // namespace
