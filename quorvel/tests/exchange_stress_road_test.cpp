/*
 * Drives the exchange-stress workload through the command-line entry point, with its build,
 * diagnostic and run steps replaced by lambdas, against a simulated device. A test first installs
 * the recording builders in the shared table behind rt::stress_steps(), then overrides the steps
 * it cares about, then calls run() with options and compares exit status, both output streams and
 * the recorded calls. Because the table is shared, an override must come after record_builders,
 * which would otherwise overwrite it. A stream buffer that samples the simulator at the first
 * output character shows what was already released when the pass line is printed.
 */
#include "quorvel/exchange_stress_road.hpp"

#include <filesystem>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quorvel/read_package.hpp"
#include "quorvel/tests/road_test_support.hpp"

namespace {

namespace rt = quorvel_road_test;
using quorvel::StressBuild;
using quorvel::exchange_stress::StressPackage;
using ::testing::HasSubstr;

// Every builder gives the runtime-only package and notes what it was asked for.
void record_builders(std::vector<std::string>& calls) {
  auto& steps = rt::stress_steps();
  // The lambdas keep a reference to the caller's vector, so that vector must outlive every run
  // that uses these steps.
  steps.build_random = [&calls](const quorvel::exchange_stress::RandomStressOptions& o, const zur_elf::Toolchain& t,
                                const std::filesystem::path& source) -> StressBuild {
    // The options are flattened into one string, so a test compares the whole set at once and a
    // wrong default shows up as readily as a wrong override. Only file names are kept from the two
    // paths, which keeps the text independent of where the tree lives.
    calls.push_back(
        fmt::format("random seed={:#x} tiles={} cases={} words={} transfers={} delay={} overlap={} "
                    "loopback={} compiler={} source={}",
                    o.seed, o.active_tiles, o.cases, o.max_words, o.max_transfers, o.max_compute_delay, o.overlap,
                    o.loopback, t.compiler.filename().string(), source.filename().string()));
    return StressPackage{rt::runtime_only_package()};
  };
  steps.build_wide = [&calls](const quorvel::exchange_stress::WideStressOptions& o, const zur_elf::Toolchain&,
                              const std::filesystem::path&) -> StressBuild {
    calls.push_back(
        fmt::format("wide tiles={} first={} cases={} words={} validate={} mask={} explicit={} all={} "
                    "pairs={} source={} destination={}",
                    o.active_tiles, o.first_case, o.cases, o.max_words, o.validate, o.receiver_mask, o.explicit_config,
                    o.all_active, o.pairs, o.source, o.first_destination));
    return StressPackage{rt::runtime_only_package()};
  };
  // The base and delta builders receive no options, so the bare name is all there is to record;
  // the effect of a case count shows only in the pass line.
  steps.build_base = [&calls](const zur_elf::Toolchain&, const std::filesystem::path&) -> StressBuild {
    calls.push_back("base");
    return StressPackage{rt::runtime_only_package()};
  };
  steps.build_delta = [&calls](const zur_elf::Toolchain&, const std::filesystem::path&) -> StressBuild {
    calls.push_back("delta");
    return StressPackage{rt::runtime_only_package()};
  };
  steps.static_diagnostic = [&calls](const StressPackage&,
                                     std::uint32_t case_index) -> std::expected<std::string, zur_common::Error> {
    calls.push_back(fmt::format("static case={}", case_index));
    // The index is repeated in the returned text so that standard error alone tells which case was
    // decoded.
    return fmt::format("rows of case {}", case_index);
  };
  // Not recorded in calls; its text turns up as the outer message when a run step fails.
  steps.failure_context = [](const StressPackage&, const zur_driver::Device&) { return std::string("tiles stuck"); };
}

// A host page the session attaches at its start and detaches when it ends.
constexpr std::uint32_t kProbePage = 77;

// Notes, at the first character written, what the road had released by then.
class StressReleaseProbe : public std::streambuf {
 public:
  StressReleaseProbe(const zur_sim::device::SimulatedDevice& sim, std::filesystem::path lock)
      : sim_(sim), lock_(std::move(lock)) {}

  std::string text;
  // This flag and the two below start at the failing value, so a probe that is never written to
  // cannot satisfy the test.
  bool device_open = true;
  bool lock_free = false;
  // Whether the session's page was detached (the session's release) before the device closed.
  bool page_detached_before_close = false;

 protected:
  // No put area is ever set, so characters written to the stream arrive here one at a time. Empty
  // text marks the first of them: the snapshot is taken before that character is stored and is not
  // refreshed afterwards, so releases that happen later in the line do not count.
  int overflow(int c) override {
    if (text.empty()) {
      using zur_sim::device::AccessEvent;
      device_open = sim_.is_open();
      lock_free = rt::lock_is_free(lock_);
      for (const AccessEvent& e : sim_.access_log()) {
        // The log is walked in order and left at the first close, so a detach logged after the
        // close leaves the flag false.
        if (e.kind == AccessEvent::Kind::Close) break;
        if (e.kind == AccessEvent::Kind::Ioctl && e.target == zur_driver::REQ_DETACH_HOST_BUFFER &&
            e.value == kProbePage) {
          page_detached_before_close = true;
        }
      }
    }
    if (c != traits_type::eof()) text.push_back(static_cast<char>(c));
    return c;
  }

 private:
  // Held by reference, so the simulator must outlive the probe.
  const zur_sim::device::SimulatedDevice& sim_;
  std::filesystem::path lock_;
};

class ExchangeStressRoad : public rt::RoadTest {
 protected:
  std::vector<std::string> stress(std::vector<std::string> options) {
    // The workload is put in front, so tests pass only the options that matter to them.
    options.insert(options.begin(), {"--workload", "exchange-stress"});
    return with_device(std::move(options));
  }
};

TEST_F(ExchangeStressRoad, BuildsThePatternRunsItAndPrintsThePassLine) {
  std::vector<std::string> calls;
  struct Case {
    std::vector<std::string> options;
    std::string build;
    std::string pass;
  };
  // Taken once before the loop, so package() has to give the same path after each SetUp call
  // below.
  const std::string package_field = "package=" + package().string();
  // Each entry pairs options with the expected builder record and the end of the pass line. The
  // first pins the defaults and the others change some of them: seed 255 is expected as 0xff in
  // both texts, for example. The reported case count follows the option for base (9), but delta
  // reports 1 even when 50 is asked for.
  const std::vector<Case> cases = {
      {{},
       "random seed=0x4950553231000001 tiles=1472 cases=128 words=256 transfers=8 delay=2048 overlap=false "
       "loopback=false compiler=zurcc source=static_runtime.S",
       " seed=0x4950553231000001 exchangeCases=128 hardwareTest=PASS\n"},
      {{"--exchange-pattern", "overlap", "--exchange-seed", "255", "--exchange-cases", "3", "--exchange-max-words", "4",
        "--exchange-max-transfers", "5", "--exchange-compute-delay", "6"},
       "random seed=0xff tiles=1472 cases=3 words=4 transfers=5 delay=6 overlap=true loopback=false compiler=zurcc "
       "source=static_runtime.S",
       " seed=0xff exchangeCases=3 hardwareTest=PASS\n"},
      {{"--exchange-pattern", "loopback"},
       "random seed=0x4950553231000001 tiles=1472 cases=128 words=256 transfers=8 delay=2048 overlap=false "
       "loopback=true compiler=zurcc source=static_runtime.S",
       " seed=0x4950553231000001 exchangeCases=128 hardwareTest=PASS\n"},
      {{"--exchange-pattern", "wide", "--exchange-cases", "2", "--exchange-wide-first-case", "1",
        "--exchange-skip-validation", "--exchange-wide-receiver-mask", "2", "--exchange-wide-explicit-config",
        "--exchange-wide-all-active", "--exchange-wide-pairs", "3", "--exchange-wide-source", "4",
        "--exchange-wide-first-destination", "6"},
       "wide tiles=1472 first=1 cases=2 words=256 validate=false mask=2 explicit=true all=true pairs=3 source=4 "
       "destination=6",
       " seed=0x4950553231000001 exchangeCases=2 hardwareTest=PASS\n"},
      {{"--exchange-pattern", "base", "--exchange-cases", "9"},
       "base",
       " seed=0x4950553231000001 exchangeCases=9 hardwareTest=PASS\n"},
      {{"--exchange-pattern", "delta", "--exchange-cases", "50"},
       "delta",
       " seed=0x4950553231000001 exchangeCases=1 hardwareTest=PASS\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.options));
    // Called by hand to give each round a fresh fixture; the steps are installed after it, so they
    // hold whatever SetUp does to the table.
    SetUp();
    record_builders(calls);
    rt::stress_steps().run = [&](const StressPackage&, const zur_driver::Device&, zur_driver::HostSession&,
                                 std::chrono::nanoseconds timeout) -> std::expected<void, zur_common::Error> {
      // Logs the timeout in whole seconds and whether the device is open at that moment, so the
      // expected "timeout=10 device=true" checks both the default limit and that the run starts on
      // an open device.
      calls.push_back(fmt::format("run timeout={} device={}",
                                  std::chrono::duration_cast<std::chrono::seconds>(timeout).count(), sim->is_open()));
      return {};
    };
    // Drops the previous round's records, since the comparison below expects exactly one build
    // followed by one run.
    calls.clear();
    // With the old file gone, the package read back below can only come from this round.
    std::filesystem::remove(package());
    auto r = run(stress(c.options));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, package_field + c.pass);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(calls, (std::vector<std::string>{c.build, "run timeout=10 device=true"}));
    // The package is written, and the device released before the line.
    auto written = quorvel::read_package(package());
    // Must stop the test here on failure, because the next line dereferences the result.
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_EQ(*written, rt::runtime_only_package());
    EXPECT_FALSE(sim->is_open());
  }
}

TEST_F(ExchangeStressRoad, PassLineComesAfterTheSessionTheDeviceAndTheLockAreReleased) {
  std::vector<std::string> calls;
  record_builders(calls);
  const auto lock = scratch() / "device.lock";
  // Replaces the recording builder with one whose package lists the probe page both as a page and
  // as attached, which gives the session something to detach.
  rt::stress_steps().build_random = [](const auto&, const auto&, const auto&) -> StressBuild {
    StressPackage package{rt::runtime_only_package()};
    package.application.host_exchange.pages.push_back({kProbePage, 64});
    package.application.host_exchange.attached_pages.push_back(kProbePage);
    return package;
  };
  // Both flags start false, so a run step that is never called fails the test.
  bool attached_during_run = false;
  bool held_during_run = false;
  rt::stress_steps().run = [&](const auto&, const auto&, auto&, auto) -> std::expected<void, zur_common::Error> {
    attached_during_run = sim->attached_buffers().contains(kProbePage);
    // Sampled while the run is in progress: without it, a lock that was never taken would also
    // look free at the first output character.
    held_during_run = sim->is_open() && !rt::lock_is_free(lock);
    return {};
  };
  StressReleaseProbe probe(*sim, lock);
  std::ostream out(&probe);
  auto r = run(stress({"--device-lock", lock.string()}), &out);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(held_during_run);
  EXPECT_TRUE(attached_during_run);
  EXPECT_EQ(probe.text,
            "package=" + package().string() + " seed=0x4950553231000001 exchangeCases=128 hardwareTest=PASS\n");
  // These three are the values sampled at the first character, not the state after run() has
  // returned.
  EXPECT_FALSE(probe.device_open);
  EXPECT_TRUE(probe.lock_free);
  EXPECT_TRUE(probe.page_detached_before_close);
}

TEST_F(ExchangeStressRoad, DiagnosticsGoToStandardErrorBeforeTheDevice) {
  std::vector<std::string> calls;
  record_builders(calls);
  rt::stress_steps().run = [](const auto&, const auto&, auto&, auto) -> std::expected<void, zur_common::Error> {
    return {};
  };
  // Without a chosen case, the rows of case 0 are decoded.
  auto first = run(stress({"--exchange-diagnostics"}));
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.err, "rows of case 0\n");
  auto chosen = run(stress({"--exchange-diagnostics", "--exchange-diagnostic-case", "7"}));
  EXPECT_EQ(chosen.status, 0) << chosen.err;
  EXPECT_EQ(chosen.err, "rows of case 7\n");

  // Ignores the index and returns a fixed error, so the "case 7" in the message is only text
  // carried through; the run below does not choose a case.
  rt::stress_steps().static_diagnostic = [](const auto&, auto) -> std::expected<std::string, zur_common::Error> {
    return std::unexpected(zur_common::Error::msg("case 7 has no rows"));
  };
  // The successful runs above write the package, so it is removed first; its absence afterwards
  // shows that a failed diagnostic ends the run before the package is written.
  std::filesystem::remove(package());
  auto refused = run(stress({"--exchange-diagnostics"}));
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "Error: case 7 has no rows\n");
  EXPECT_FALSE(std::filesystem::exists(package()));
}

TEST_F(ExchangeStressRoad, RefusalsAndFailedRuns) {
  std::vector<std::string> calls;
  record_builders(calls);
  auto reused = run(stress({"--reuse-package"}));
  EXPECT_EQ(reused.status, 1);
  EXPECT_EQ(reused.err,
            "Error: --reuse-package is not supported by exchange-stress because its manifest is generated with the "
            "package\n");
  // An empty record shows that the refusal comes before any builder is called.
  EXPECT_TRUE(calls.empty());

  // An inspection is refused before anything is built, written or loaded:
  // a stress package has no row map to inspect.
  std::filesystem::remove(package());
  // The inspection is tried with and without a tile, and both forms must give the same message.
  for (const std::vector<std::string>& inspection :
       {std::vector<std::string>{"--inspect-exchanges"},
        std::vector<std::string>{"--inspect-exchanges", "--inspect-exchange-tile", "5"}}) {
    SCOPED_TRACE(::testing::PrintToString(inspection));
    auto inspected = run(stress(inspection));
    EXPECT_EQ(inspected.status, 1);
    EXPECT_EQ(inspected.out, "");
    EXPECT_EQ(inspected.err,
              "Error: --inspect-exchanges is not supported by exchange-stress because its packages carry no exchange "
              "row map; use --exchange-diagnostics to decode a case's rows\n");
    EXPECT_TRUE(calls.empty());
    EXPECT_FALSE(std::filesystem::exists(package()));
  }

  // The run's error stays the cause under the package's failure context; everything is released.
  const auto lock = scratch() / "device.lock";
  rt::stress_steps().run = [](const auto&, const auto&, auto&, auto) -> std::expected<void, zur_common::Error> {
    return std::unexpected(zur_common::Error::msg("watchdog expired"));
  };
  auto failed = run(stress({"--device-lock", lock.string()}));
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, "");
  // "tiles stuck" comes from the failure_context step set in record_builders and "watchdog
  // expired" from the run step above; the context is printed first and the original error under
  // it.
  EXPECT_EQ(failed.err, "Error: tiles stuck\n\nCaused by:\n    watchdog expired\n");
  EXPECT_FALSE(sim->is_open());
  EXPECT_TRUE(rt::lock_is_free(lock));

  // A builder's error ends the run as it is, before anything is written.
  std::filesystem::remove(package());
  // Only the delta builder fails here, so the run has to select that pattern to reach it.
  rt::stress_steps().build_delta = [](const auto&, const auto&) -> StressBuild {
    return std::unexpected(zur_common::Error::msg("delta rows do not fit"));
  };
  auto unbuilt = run(stress({"--exchange-pattern", "delta"}));
  EXPECT_EQ(unbuilt.err, "Error: delta rows do not fit\n");
  EXPECT_FALSE(std::filesystem::exists(package()));
}

}  // namespace
