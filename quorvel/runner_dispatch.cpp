/*
 * Turns the parsed arguments and the loaded run into one runner call. The tests are tried from top
 * to bottom and each matching one returns, so their order is the precedence: a kept diagnostic
 * package comes first, then the diagnostic workload, a fixture, a reference run, and last the
 * workload's own runner. Rows that need the compiled package test its pointer before they
 * dereference it. A runner's error goes back to the caller, and the pass lines written here follow
 * only a successful reference run.
 */
#include "quorvel/runner_dispatch.hpp"

#include <ostream>
#include <string>

#include <fmt/format.h>

#include "quorvel/benchmark_cycles.hpp"
#include "quorvel/diagnose_completion.hpp"
#include "quorvel/diagnostic/run.hpp"
#include "quorvel/reference_fixture/run.hpp"
#include "quorvel/run_attention_smoke.hpp"
#include "quorvel/run_gemm.hpp"
#include "quorvel/run_projected_attention_benchmark.hpp"
#include "quorvel/run_timeout.hpp"

namespace quorvel {
namespace {

using zur_codegen::package::CompiledPackage;

RunnerResult missing_package(const char* message) { return std::unexpected(zur_common::Error::msg(message)); }

OptionalPath profile_path(const Arguments& arguments) { return arguments.profile_output; }

// Row 4: the ViT encoder is judged per row by cosine similarity, everything else per element.
ReferenceRunOptions reference_options(const Arguments& arguments) {
  // The command line's absolute and relative tolerances apply unless the workload is the ViT
  // benchmark, where the cosine limit replaces both and they have no effect.
  ReferenceTolerance tolerance{ReferenceTolerance::Elementwise{arguments.diagnostic_atol, arguments.diagnostic_rtol}};
  if (arguments.workload == Workload::SiglipVitBenchmark)
    tolerance = ReferenceTolerance{ReferenceTolerance::Cosine{0.99}};
  std::optional<ProfileRequest> profile;
  // The clock travels with the path, so a clock given without a profile path is not passed on.
  if (arguments.profile_output) profile = ProfileRequest{*arguments.profile_output, arguments.clock_hz};
  return ReferenceRunOptions{.timeout_seconds = arguments.timeout_seconds,
                             .tolerance = tolerance,
                             .fp32 = arguments.reference_fp32,
                             .calls = arguments.reference_inferences,
                             .save_directory = arguments.save_reference_inputs,
                             .profile = profile};
}

// Row 5: the MLP smoke graph is checked element by element with a fixed tolerance, once.
ReferenceRunOptions mlp_smoke_options(const Arguments& arguments) {
  // With a relative part of zero the limit does not grow with the value: a reference of 5.0 allows
  // about 4.98 to 5.02. The tolerance, FP32, call count, save and profile arguments are not
  // consulted for this row.
  return ReferenceRunOptions{.timeout_seconds = arguments.timeout_seconds,
                             .tolerance = ReferenceTolerance{ReferenceTolerance::Elementwise{0.02f, 0.0f}},
                             .fp32 = false,
                             .calls = 1,
                             .save_directory = std::nullopt,
                             .profile = std::nullopt};
}

}  // namespace

// Gives each member a target, since calling an empty std::function throws. A caller can construct
// the table and then replace single members.
Runners::Runners()
    : diagnostic_run(diagnostic::run),
      completion(diagnose_completion),
      fixture(reference_fixture::run),
      reference(run_reference),
      attention_smoke(run_attention_smoke),
      gemm_benchmark(run_gemm_benchmark),
      siglip_mlp_benchmark(run_siglip_mlp_benchmark),
      projected_attention_benchmark(run_projected_attention_benchmark),
      gemm(run_gemm) {}

RunnerResult dispatch_runner(zur_runtime::Runtime& runtime, const Arguments& arguments, const StartupValues& values,
                             const LoadedRun& run, const Runners& runners, std::ostream& out, std::ostream& err) {
  // Only the diagnostic and completion runners take this capped duration; the other runners with a
  // time limit get the raw seconds.
  const auto timeout = run_timeout(arguments.timeout_seconds);
  const Workload workload = arguments.workload;
  const CompiledPackage* compiled = run.compiled;

  // Tests the kept package and not the workload, so this row wins over all the others whenever the
  // pointer is set.
  if (run.diagnostic != nullptr) {
    return runners.diagnostic_run(runtime, run.graph, *run.diagnostic, arguments.diagnostic_samples, timeout,
                                  arguments.diagnostic_atol, arguments.diagnostic_rtol, out, err);
  }
  // Reached only when no diagnostic package was kept, so this runner gets just the device, the
  // application and the timeout, without samples or tolerances.
  if (workload == Workload::Diagnostic) return runners.completion(runtime.device(), run.application, timeout);
  // Stands before the reference row, so a run with both a fixture and a reference request uses the
  // fixture alone.
  if (arguments.reference_fixture) {
    if (compiled == nullptr) return missing_package("fixture needs logical storage metadata");
    return runners.fixture(runtime, run.application, run.graph, *compiled, *arguments.reference_fixture,
                           arguments.timeout_seconds, arguments.reference_inferences, out, err);
  }
  // The ViT benchmark takes this row even without a reference request. With one, any workload that
  // gets this far is checked here, and its own runner further down is not called.
  if (workload == Workload::SiglipVitBenchmark || arguments.reference_run) {
    if (compiled == nullptr) return missing_package("reference validation needs logical storage metadata");
    auto checked =
        runners.reference(runtime, run.application, run.graph, *compiled, reference_options(arguments), out, err);
    if (!checked) return std::unexpected(checked.error());
    if (workload == Workload::SiglipVitBenchmark) {
      log_benchmark_cycles("siglip-vit-benchmark", run.application.outputs, checked->output,
                           compiled->estimated_cycles);
    }
    // A failed check has already returned above, so the line can state PASS outright.
    out << fmt::format("referenceMaximumAbsoluteError={:.6f} numericalTest=PASS\n", checked->maximum_absolute_error);
    return {};
  }
  if (workload == Workload::MlpSmoke) {
    if (compiled == nullptr) return missing_package("MLP smoke requires a newly compiled package");
    auto checked =
        runners.reference(runtime, run.application, run.graph, *compiled, mlp_smoke_options(arguments), out, err);
    if (!checked) return std::unexpected(checked.error());
    // The number of checks is computed from the tile count, not reported by the runner: 10 tiles
    // print 640.
    out << fmt::format("mlpNumericalChecks={} maximumAbsoluteError={:.6f} numericalTest=PASS\n",
                       std::uint64_t{64} * values.tile_count, checked->maximum_absolute_error);
    return {};
  }
  // Takes no compiled package, so it has no null test and also runs when none was kept.
  if (workload == Workload::AttentionSmoke) {
    return runners.attention_smoke(runtime, run.application, arguments.clock_hz, arguments.timeout_seconds,
                                   profile_path(arguments), out, err);
  }
  if (workload == Workload::GemmBenchmark) {
    if (compiled == nullptr) return missing_package("GEMM validation needs logical storage metadata");
    const GemmBenchmarkShape shape{arguments.benchmark_rows, arguments.benchmark_inner, arguments.benchmark_columns};
    // The runner's flag means profiling is on, so the command line's negative option is inverted
    // here and in the MLP benchmark below.
    return runners.gemm_benchmark(runtime, run.application, *compiled, values.tile_count, shape, arguments.clock_hz,
                                  arguments.timeout_seconds, profile_path(arguments), !arguments.no_profile, out, err);
  }
  if (workload == Workload::SiglipMlpBenchmark) {
    if (compiled == nullptr) {
      return missing_package("large MLP numerical validation requires rebuilding the package without --reuse-package");
    }
    // The hidden width comes from the derived start-up values, the other four fields straight from
    // the arguments.
    const MlpBenchmarkShape shape{arguments.mlp_batch, arguments.mlp_tokens, arguments.mlp_dim, values.mlp_hidden_width,
                                  arguments.mlp_blocks};
    return runners.siglip_mlp_benchmark(runtime, run.application, run.graph, *compiled, values.tile_count, shape,
                                        arguments.clock_hz, arguments.timeout_seconds, profile_path(arguments),
                                        !arguments.no_profile, out, err);
  }
  if (workload == Workload::SiglipAttentionBenchmark) {
    if (compiled == nullptr) return missing_package("attention validation needs logical storage metadata");
    return runners.projected_attention_benchmark(runtime, run.application, *compiled, arguments.attention_blocks,
                                                 arguments.attention_heads, arguments.clock_hz,
                                                 arguments.timeout_seconds, profile_path(arguments), out, err);
  }
  // Both smoke workloads share one runner, which gets no shape and no workload and so has to work
  // from the application and the compiled package.
  if (workload == Workload::GemmSmoke || workload == Workload::BatchedGemmSmoke) {
    if (compiled == nullptr) {
      return missing_package("GEMM smoke requires a newly compiled package for logical storage metadata");
    }
    return runners.gemm(runtime, run.application, *compiled, arguments.timeout_seconds, out, err);
  }
  // Only "exchange-stress" is left, and it never reaches the graph road.
  ZUR_ASSERT(false, "no runner for the workload");
  return {};
}

}  // namespace quorvel
