// Chooses the one runner of a loaded run, the first row of a fixed table that
// matches, and prints the numerical pass lines of the two reference rows.
// Runners that read the logical storage maps refuse a reused package.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>

#include "quorvel/arguments.hpp"
#include "quorvel/run_gemm_benchmark.hpp"
#include "quorvel/run_reference.hpp"
#include "quorvel/run_siglip_mlp_benchmark.hpp"
#include "quorvel/startup_values.hpp"
#include "zur-codegen/graph/compute_graph.hpp"
#include "zur-codegen/package/compiled_package.hpp"
#include "zur-codegen/package/diagnostic_package.hpp"
#include "zur-common/error.hpp"
#include "zur-package/application.hpp"
#include "zur-runtime/runtime.hpp"

namespace quorvel {

using RunnerResult = std::expected<void, zur_common::Error>;
using OptionalPath = std::optional<std::filesystem::path>;

// The runners of the table; the defaults call the real ones, tests put recording ones in.
struct Runners {
  std::function<RunnerResult(zur_runtime::Runtime&, const zur_codegen::graph::ComputeGraph&,
                             const zur_codegen::package::DiagnosticPackage&, std::uint64_t samples,
                             std::chrono::nanoseconds timeout, float atol, float rtol, std::ostream&, std::ostream&)>
      diagnostic_run;
  std::function<RunnerResult(const zur_driver::Device&, const zur_package::Application&, std::chrono::nanoseconds)>
      completion;
  std::function<RunnerResult(zur_runtime::Runtime&, const zur_package::Application&,
                             const zur_codegen::graph::ComputeGraph&, const zur_codegen::package::CompiledPackage&,
                             const std::filesystem::path& fixture, std::uint64_t timeout_seconds, std::uint32_t calls,
                             std::ostream&, std::ostream&)>
      fixture;
  std::function<std::expected<ReferenceRun, zur_common::Error>(
      zur_runtime::Runtime&, const zur_package::Application&, const zur_codegen::graph::ComputeGraph&,
      const zur_codegen::package::CompiledPackage&, const ReferenceRunOptions&, std::ostream&, std::ostream&)>
      reference;
  std::function<RunnerResult(zur_runtime::Runtime&, const zur_package::Application&, std::uint64_t clock_hz,
                             std::uint64_t timeout_seconds, const OptionalPath& profile, std::ostream&, std::ostream&)>
      attention_smoke;
  std::function<RunnerResult(zur_runtime::Runtime&, const zur_package::Application&,
                             const zur_codegen::package::CompiledPackage&, std::uint16_t tiles,
                             const GemmBenchmarkShape&, std::uint64_t clock_hz, std::uint64_t timeout_seconds,
                             const OptionalPath& profile, bool profiling, std::ostream&, std::ostream&)>
      gemm_benchmark;
  std::function<RunnerResult(zur_runtime::Runtime&, const zur_package::Application&,
                             const zur_codegen::graph::ComputeGraph&, const zur_codegen::package::CompiledPackage&,
                             std::uint16_t tiles, const MlpBenchmarkShape&, std::uint64_t clock_hz,
                             std::uint64_t timeout_seconds, const OptionalPath& profile, bool profiling, std::ostream&,
                             std::ostream&)>
      siglip_mlp_benchmark;
  std::function<RunnerResult(zur_runtime::Runtime&, const zur_package::Application&,
                             const zur_codegen::package::CompiledPackage&, std::uint32_t blocks, std::uint32_t heads,
                             std::uint64_t clock_hz, std::uint64_t timeout_seconds, const OptionalPath& profile,
                             std::ostream&, std::ostream&)>
      projected_attention_benchmark;
  std::function<RunnerResult(zur_runtime::Runtime&, const zur_package::Application&,
                             const zur_codegen::package::CompiledPackage&, std::uint64_t timeout_seconds, std::ostream&,
                             std::ostream&)>
      gemm;

  Runners();
};

// What the run holds when it reaches the device: the package read back from
// its file, the graph, and at most one of the packages kept from the build.
struct LoadedRun {
  const zur_package::Application& application;
  const zur_codegen::graph::ComputeGraph& graph;
  const zur_codegen::package::CompiledPackage* compiled = nullptr;
  const zur_codegen::package::DiagnosticPackage* diagnostic = nullptr;
};

RunnerResult dispatch_runner(zur_runtime::Runtime& runtime, const Arguments& arguments, const StartupValues& values,
                             const LoadedRun& run, const Runners& runners, std::ostream& out, std::ostream& err);

}  // namespace quorvel
