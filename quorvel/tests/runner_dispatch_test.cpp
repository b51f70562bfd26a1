/*
 * Checks which runner quorvel::dispatch_runner picks for a set of options and a held package, what
 * arguments that runner gets, and what the dispatcher itself prints. The fixture's dispatch()
 * parses the options, derives the startup values, opens a simulated device and passes in runners
 * that append one line of text to a vector. The tests compare those lines, the returned error and
 * the output text with literal strings, so a changed default, row order or message shows up here.
 */
#include "quorvel/runner_dispatch.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "quorvel/read_file.hpp"
#include "quorvel/tests/road_test_support.hpp"

namespace {

namespace qt = quorvel_test;
namespace rt = quorvel_road_test;
using quorvel::OptionalPath;
using quorvel::RunnerResult;

std::string optional_text(const OptionalPath& path) { return path ? path->string() : "none"; }

// The name of the alternative goes into the text, so a case tells a cosine limit from a pair of
// elementwise ones even when the numbers agree. The second lookup throws std::bad_variant_access
// for any other alternative, so a new kind of tolerance needs its own branch here.
std::string tolerance_text(const quorvel::ReferenceTolerance& tolerance) {
  if (const auto* cosine = std::get_if<quorvel::ReferenceTolerance::Cosine>(&tolerance.value)) {
    return fmt::format("Cosine({})", cosine->minimum);
  }
  const auto& e = std::get<quorvel::ReferenceTolerance::Elementwise>(tolerance.value);
  return fmt::format("Elementwise({}, {})", e.atol, e.rtol);
}

// Runners that write down which of them ran and with what.
quorvel::Runners recording_runners(std::vector<std::string>& calls, float maximum_error = 0.0f) {
  // Each lambda keeps a reference to calls, so the vector must outlive the returned Runners and
  // stay where it is.
  quorvel::Runners r;
  r.diagnostic_run = [&calls](auto&, auto&, auto&, std::uint64_t samples, std::chrono::nanoseconds timeout, float atol,
                              float rtol, auto&, auto&) -> RunnerResult {
    // The cast drops fractions of a second, so this line shows whole seconds where completion
    // shows nanoseconds: the longest wait reads 3155760000 here and 3155760000000000000ns there.
    calls.push_back(fmt::format("diagnostic samples={} timeout={} atol={} rtol={}", samples,
                                std::chrono::duration_cast<std::chrono::seconds>(timeout).count(), atol, rtol));
    return {};
  };
  r.completion = [&calls](auto&, auto&, std::chrono::nanoseconds timeout) -> RunnerResult {
    calls.push_back(fmt::format("completion timeout={}ns", timeout.count()));
    return {};
  };
  r.fixture = [&calls](auto&, auto&, auto&, auto&, const std::filesystem::path& fixture, std::uint64_t timeout,
                       std::uint32_t count, auto&, auto&) -> RunnerResult {
    calls.push_back(fmt::format("fixture {} timeout={} calls={}", fixture.string(), timeout, count));
    return {};
  };
  r.reference = [&calls, maximum_error](auto&, auto&, auto&, auto&, const quorvel::ReferenceRunOptions& o, auto&,
                                        auto&) -> std::expected<quorvel::ReferenceRun, zur_common::Error> {
    calls.push_back(
        fmt::format("reference {} timeout={} fp32={} calls={} save={} profile={}", tolerance_text(o.tolerance),
                    o.timeout_seconds, o.fp32, o.calls, optional_text(o.save_directory),
                    o.profile ? fmt::format("{}@{}", o.profile->path.string(), o.profile->clock_hz) : "none"));
    // The run succeeds with the error the test chose, which the dispatcher then formats into its
    // pass line.
    return quorvel::ReferenceRun{.output = {1, 2}, .maximum_absolute_error = maximum_error};
  };
  r.attention_smoke = [&calls](auto&, auto&, std::uint64_t clock, std::uint64_t timeout, const OptionalPath& profile,
                               auto&, auto&) -> RunnerResult {
    calls.push_back(
        fmt::format("attention-smoke clock={} timeout={} profile={}", clock, timeout, optional_text(profile)));
    return {};
  };
  r.gemm_benchmark = [&calls](auto&, auto&, auto&, std::uint16_t tiles, const quorvel::GemmBenchmarkShape& s,
                              std::uint64_t clock, std::uint64_t timeout, const OptionalPath& profile, bool profiling,
                              auto&, auto&) -> RunnerResult {
    // The path and the flag are recorded apart, since a missing path alone does not tell whether
    // profiling is off: --no-profile gives profile=none profiling=false.
    calls.push_back(fmt::format("gemm-benchmark tiles={} shape={}x{}x{} clock={} timeout={} profile={} profiling={}",
                                tiles, s.rows, s.inner, s.columns, clock, timeout, optional_text(profile), profiling));
    return {};
  };
  r.siglip_mlp_benchmark = [&calls](auto&, auto&, auto&, auto&, std::uint16_t tiles,
                                    const quorvel::MlpBenchmarkShape& s, std::uint64_t clock, std::uint64_t timeout,
                                    const OptionalPath& profile, bool profiling, auto&, auto&) -> RunnerResult {
    calls.push_back(fmt::format(
        "mlp-benchmark tiles={} shape={}x{}x{}x{}x{} clock={} timeout={} profile={} profiling={}", tiles, s.batch,
        s.tokens, s.dimension, s.hidden, s.blocks, clock, timeout, optional_text(profile), profiling));
    return {};
  };
  r.projected_attention_benchmark = [&calls](auto&, auto&, auto&, std::uint32_t blocks, std::uint32_t heads,
                                             std::uint64_t clock, std::uint64_t timeout, const OptionalPath& profile,
                                             auto&, auto&) -> RunnerResult {
    calls.push_back(fmt::format("attention-benchmark blocks={} heads={} clock={} timeout={} profile={}", blocks, heads,
                                clock, timeout, optional_text(profile)));
    return {};
  };
  // The gemm-smoke and batched-gemm-smoke workloads both end in this runner, so their recorded
  // lines differ in nothing but the timeout.
  r.gemm = [&calls](auto&, auto&, auto&, std::uint64_t timeout, auto&, auto&) -> RunnerResult {
    calls.push_back(fmt::format("gemm-smoke timeout={}", timeout));
    return {};
  };
  return r;
}

// The runners only need a device that is open; nothing is loaded.
class RunnerDispatch : public rt::RoadTest {
 protected:
  // Each dispatch opens a device of its own, so no case sees state that an earlier run left on it.
  zur_runtime::Runtime open_runtime() {
    auto capture = quorvel::read_file(rt::capture_path());
    EXPECT_TRUE(capture);
    auto runtime = zur_runtime::Runtime::open("sim:z600", *capture);
    EXPECT_TRUE(runtime);
    return std::move(*runtime);
  }

  struct Dispatched {
    RunnerResult result;
    std::vector<std::string> calls;
    std::string out;
  };

  // Selects which package pointer of the LoadedRun is set, and so at most one of them. Nothing
  // leaves both null, the state in which the rows that need storage maps refuse to run.
  enum class Held { Nothing, Compiled, Diagnostic };

  // Runs the dispatcher once for the options, which follow a fixed prefix; its --tiles 64 is the
  // tiles=64 of the benchmark lines. The graph, application and packages are default constructed,
  // so the cases vary whether a package is present and not what it holds.
  Dispatched dispatch(std::vector<std::string> options, Held held, float maximum_error = 0.0f) {
    std::vector<std::string> args = {"cfg", "--sdk", "/sdk", "--tiles", "64"};
    args.insert(args.end(), options.begin(), options.end());
    const auto arguments = qt::parsed(args);
    const auto values = quorvel::derive_startup_values(arguments);
    EXPECT_TRUE(values);
    const zur_codegen::graph::ComputeGraph graph;
    const zur_package::Application application;
    // The run holds the address of one of these two packages or of neither, so they have to live
    // until dispatch_runner has returned.
    const zur_codegen::package::CompiledPackage compiled{};
    const zur_codegen::package::DiagnosticPackage diagnostic{};
    const quorvel::LoadedRun run{application, graph, held == Held::Compiled ? &compiled : nullptr,
                                 held == Held::Diagnostic ? &diagnostic : nullptr};
    auto runtime = open_runtime();
    // The recording runners write into d.calls by reference, so d has to exist before they are
    // made. They are a temporary that ends with the call statement, before d is returned.
    Dispatched d;
    std::ostringstream out;
    std::ostringstream err;
    d.result =
        quorvel::dispatch_runner(runtime, arguments, *values, run, recording_runners(d.calls, maximum_error), out, err);
    d.out = out.str();
    return d;
  }
};

// Several cases match more than one row, and the recorded line shows which comes first:
// --reference-fixture with --reference-run reaches the fixture runner, and a held diagnostic
// package with --diagnostic-run wins over the workload's own runner.
TEST_F(RunnerDispatch, FirstMatchingRowRunsWithItsArguments) {
  struct Case {
    std::vector<std::string> options;
    Held held;
    std::string call;
  };
  // Cases without --timeout-seconds expect 10 seconds, which completion shows as 10000000000ns.
  // The huge timeouts end at 36525 days, and 36525 * 86400 = 3155760000 seconds. Options a row
  // does not use must leave its line unchanged: --diagnostic-atol 0.5 alters neither Cosine(0.99)
  // for the encoder nor Elementwise(0.02, 0) for mlp-smoke.
  const std::vector<Case> cases = {
      {{"--workload", "gemm-smoke", "--diagnostic-run"},
       Held::Diagnostic,
       "diagnostic samples=256 timeout=10 atol=0.03 rtol=0.03"},
      // The checkpoint runner wins over the encoder's reference check.
      {{"--workload", "siglip-vit-benchmark", "--diagnostic-run", "--diagnostic-samples", "5", "--diagnostic-atol",
        "0.5", "--timeout-seconds", "3"},
       Held::Diagnostic,
       "diagnostic samples=5 timeout=3 atol=0.5 rtol=0.03"},
      {{}, Held::Compiled, "completion timeout=10000000000ns"},
      {{"--timeout-seconds", "2"}, Held::Nothing, "completion timeout=2000000000ns"},
      // Values beyond what a clock holds are no practical limit, never a
      // wrapped one.
      {{"--timeout-seconds", "18446744073709551615"}, Held::Nothing, "completion timeout=3155760000000000000ns"},
      {{"--timeout-seconds", "9223372036854775807"}, Held::Nothing, "completion timeout=3155760000000000000ns"},
      {{"--workload", "gemm-smoke", "--diagnostic-run", "--timeout-seconds", "9223372036854775"},
       Held::Diagnostic,
       "diagnostic samples=256 timeout=3155760000 atol=0.03 rtol=0.03"},
      {{"--workload", "gemm-smoke", "--reference-fixture", "fx", "--reference-run", "--reference-inferences", "3"},
       Held::Compiled,
       "fixture fx timeout=10 calls=3"},
      {{"--workload", "gemm-smoke", "--reference-run"},
       Held::Compiled,
       "reference Elementwise(0.03, 0.03) timeout=10 fp32=false calls=1 save=none profile=none"},
      {{"--workload", "attention-smoke", "--reference-run", "--reference-fp32", "--reference-inferences", "2",
        "--save-reference-inputs", "saved", "--profile-output", "prof.json", "--clock-hz", "7", "--diagnostic-atol",
        "0.25", "--diagnostic-rtol", "0.5"},
       Held::Compiled,
       "reference Elementwise(0.25, 0.5) timeout=10 fp32=true calls=2 save=saved profile=prof.json@7"},
      {{"--workload", "siglip-vit-benchmark"},
       Held::Compiled,
       "reference Cosine(0.99) timeout=10 fp32=false calls=1 save=none profile=none"},
      {{"--workload", "siglip-vit-benchmark", "--reference-run", "--diagnostic-atol", "0.5"},
       Held::Compiled,
       "reference Cosine(0.99) timeout=10 fp32=false calls=1 save=none profile=none"},
      {{"--workload", "mlp-smoke", "--profile-output", "p.json", "--diagnostic-atol", "0.5"},
       Held::Compiled,
       "reference Elementwise(0.02, 0) timeout=10 fp32=false calls=1 save=none profile=none"},
      {{"--workload", "attention-smoke", "--clock-hz", "9", "--profile-output", "a.json"},
       Held::Nothing,
       "attention-smoke clock=9 timeout=10 profile=a.json"},
      {{"--workload", "gemm-benchmark", "--benchmark-rows", "128", "--no-profile"},
       Held::Compiled,
       "gemm-benchmark tiles=64 shape=128x64x64 clock=1500000000 timeout=10 profile=none profiling=false"},
      {{"--workload", "siglip-mlp-benchmark", "--mlp-dim", "64", "--profile-output", "m.json"},
       Held::Compiled,
       "mlp-benchmark tiles=64 shape=4x729x64x256x1 clock=1500000000 timeout=10 profile=m.json profiling=true"},
      {{"--workload", "siglip-attention-benchmark", "--attention-blocks", "2", "--attention-heads", "4"},
       Held::Compiled,
       "attention-benchmark blocks=2 heads=4 clock=1500000000 timeout=10 profile=none"},
      {{"--workload", "gemm-smoke", "--timeout-seconds", "5"}, Held::Compiled, "gemm-smoke timeout=5"},
      {{"--workload", "batched-gemm-smoke"}, Held::Compiled, "gemm-smoke timeout=10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.options));
    auto d = dispatch(c.options, c.held);
    EXPECT_TRUE(d.result) << d.result.error().message;
    // Comparing with a list of one line also fails when no runner ran or a second one did.
    EXPECT_EQ(d.calls, std::vector<std::string>{c.call});
  }
}

// With no package held, each of these rows must stop before its runner is called. The first case
// sets both reference options and expects the fixture message, so the fixture row comes ahead of
// the reference row here too.
TEST_F(RunnerDispatch, RowsNeedingStorageMapsRefuseAReusedPackage) {
  struct Case {
    std::vector<std::string> options;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"--workload", "gemm-smoke", "--reference-run", "--reference-fixture", "fx"},
       "fixture needs logical storage metadata"},
      {{"--workload", "siglip-vit-benchmark"}, "reference validation needs logical storage metadata"},
      {{"--workload", "attention-smoke", "--reference-run"}, "reference validation needs logical storage metadata"},
      {{"--workload", "mlp-smoke"}, "MLP smoke requires a newly compiled package"},
      {{"--workload", "gemm-benchmark"}, "GEMM validation needs logical storage metadata"},
      {{"--workload", "siglip-mlp-benchmark"},
       "large MLP numerical validation requires rebuilding the package without --reuse-package"},
      {{"--workload", "siglip-attention-benchmark"}, "attention validation needs logical storage metadata"},
      {{"--workload", "gemm-smoke"}, "GEMM smoke requires a newly compiled package for logical storage metadata"},
      {{"--workload", "batched-gemm-smoke"},
       "GEMM smoke requires a newly compiled package for logical storage metadata"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.options));
    auto d = dispatch(c.options, Held::Nothing);
    // Asserted, since error() below may only be called on a failed result; a failure here ends the
    // test and skips the remaining cases.
    ASSERT_FALSE(d.result);
    EXPECT_EQ(d.result.error().message, c.message);
    EXPECT_EQ(d.result.error().source, nullptr);
    EXPECT_TRUE(d.calls.empty());
    EXPECT_EQ(d.out, "");
  }
}

// The error given to dispatch() comes back with six decimals: 0.0123456 is rounded to 0.012346 and
// 0.5 is padded to 0.500000. The recorded output is {1, 2}, so the 4096 checks of mlp-smoke are
// not its length.
TEST_F(RunnerDispatch, ReferenceRowsPrintTheirNumericalPassLines) {
  auto reference = dispatch({"--workload", "gemm-smoke", "--reference-run"}, Held::Compiled, 0.0123456f);
  ASSERT_TRUE(reference.result);
  EXPECT_EQ(reference.out, "referenceMaximumAbsoluteError=0.012346 numericalTest=PASS\n");

  auto mlp = dispatch({"--workload", "mlp-smoke"}, Held::Compiled, 0.5f);
  ASSERT_TRUE(mlp.result);
  EXPECT_EQ(mlp.out, "mlpNumericalChecks=4096 maximumAbsoluteError=0.500000 numericalTest=PASS\n");

  // The other runners print their own lines; the dispatcher adds none.
  for (std::vector<std::string> options : {std::vector<std::string>{"--workload", "gemm-smoke"},
                                           std::vector<std::string>{"--workload", "attention-smoke"}}) {
    // Neither option list reaches the reference runner, so the 0.5 it would return must not show
    // up in the output.
    auto d = dispatch(options, Held::Compiled, 0.5f);
    ASSERT_TRUE(d.result);
    EXPECT_EQ(d.out, "");
  }
}

}  // namespace
