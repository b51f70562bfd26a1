/*
 * Refuses a bad shape or clock, runs the graph once through run_reference, and prints one result
 * line. The output bytes of that single call feed the logged cycles, the measured cycles and the
 * profile, so timing needs no second run. Each failure returns before the result line, so a
 * printed line means that run_reference and the steps after it succeeded.
 */
#include "quorvel/run_siglip_mlp_benchmark.hpp"

#include <algorithm>
#include <ostream>

#include "quorvel/benchmark_cycles.hpp"
#include "quorvel/benchmark_report.hpp"
#include "quorvel/benchmark_shapes.hpp"
#include "quorvel/binding_values.hpp"
#include "quorvel/run_reference.hpp"
#include "quorvel/write_profile.hpp"

namespace quorvel {
namespace {

// The bytes the bindings take in their host image: each its largest slice end.
std::uint64_t mlp_benchmark_image_bytes(std::span<const zur_package::Binding> bindings) {
  // Offsets count as well as lengths: slices at 0 and 64, each 64 long, give 128. A gap below a
  // slice is included, host bytes shared by two slices count once, and a binding without slices
  // adds 0.
  std::uint64_t total = 0;
  for (const auto& binding : bindings) {
    std::uint64_t size = 0;
    for (const auto& slice : binding.slices) size = std::max(size, slice.host_offset + slice.length);
    total += size;
  }
  return total;
}

}  // namespace

using zur_common::Error;

std::expected<void, Error> run_siglip_mlp_benchmark(
    zur_runtime::Runtime& runtime, const zur_package::Application& application,
    const zur_codegen::graph::ComputeGraph& graph, const zur_codegen::package::CompiledPackage& compiled,
    std::uint16_t tile_count, const MlpBenchmarkShape& shape, std::uint64_t clock_hz, std::uint64_t timeout_seconds,
    const std::optional<std::filesystem::path>& profile, bool profiling, std::ostream& out, std::ostream& err) {
  if (auto valid = validate_mlp_benchmark_shape(shape.batch, shape.tokens, shape.dimension, shape.hidden); !valid) {
    return std::unexpected(std::move(valid).error());
  }
  // Refused before the device is used, and also when profiling is off.
  if (clock_hz == 0) return std::unexpected(Error::msg("benchmark clock must be nonzero"));

  // One call is enough here. The profile stays empty because write_profile below handles it from
  // the same output.
  const ReferenceRunOptions options{.timeout_seconds = timeout_seconds,
                                    .tolerance = ReferenceTolerance{ReferenceTolerance::Elementwise{0.03f, 0.05f}},
                                    .fp32 = false,
                                    .calls = 1,
                                    .save_directory = std::nullopt,
                                    .profile = std::nullopt};
  auto checked = run_reference(runtime, application, graph, compiled, options, out, err);
  if (!checked) return std::unexpected(std::move(checked).error());
  log_benchmark_cycles("siglip-mlp-benchmark", application.outputs, checked->output, compiled.estimated_cycles);

  // Without profiling the line carries the shape and the error but no measurement, and no profile
  // is written.
  if (!profiling) {
    out << siglip_mlp_benchmark_line(shape, std::nullopt, checked->maximum_absolute_error);
    return {};
  }
  auto cycles = benchmark_cycles(application.outputs, checked->output, tile_count);
  if (!cycles) return std::unexpected(std::move(cycles).error());
  if (auto written = write_profile(application, checked->output, clock_hz, profile, out); !written) {
    return std::unexpected(std::move(written).error());
  }
  auto active = binding_tile_count(application.outputs);
  if (!active) return std::unexpected(std::move(active).error());
  // Active tiles come from the output bindings, execution tiles from the caller's count, so the
  // two may differ.
  const BenchmarkMeasurement measured{.cycles = *cycles,
                                      .active_tiles = *active,
                                      .execution_tiles = tile_count,
                                      .input_bytes = mlp_benchmark_image_bytes(application.inputs),
                                      .weight_bytes = mlp_benchmark_image_bytes(application.weights),
                                      .clock_hz = clock_hz};
  out << siglip_mlp_benchmark_line(shape, measured, checked->maximum_absolute_error);
  return {};
}

}  // namespace quorvel
