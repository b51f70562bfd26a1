/*
 * Times one matrix product on the device with constant inputs and checks the result against a
 * value known in advance. The shape and clock are checked first, then the inputs are packed into a
 * weight image and an input image and run once. The output image that comes back serves three
 * readers in turn: the numerical check, the cycle counters and, when profiling, the profile. The
 * report line is printed last, so a failure in an earlier step leaves no such line on `out`.
 */
#include "quorvel/run_gemm_benchmark.hpp"

#include <algorithm>
#include <ostream>

#include "quorvel/benchmark_report.hpp"
#include "quorvel/benchmark_shapes.hpp"
#include "quorvel/binding_values.hpp"
#include "quorvel/constant_inputs.hpp"
#include "quorvel/diagnostic/pack_bindings.hpp"
#include "quorvel/run_initialized_program.hpp"
#include "quorvel/verify_logical_output.hpp"
#include "quorvel/write_profile.hpp"

namespace quorvel {

using zur_common::Error;

std::expected<void, Error> run_gemm_benchmark(zur_runtime::Runtime& runtime,
                                              const zur_package::Application& application,
                                              const zur_codegen::package::CompiledPackage& compiled,
                                              std::uint16_t tile_count, const GemmBenchmarkShape& shape,
                                              std::uint64_t clock_hz, std::uint64_t timeout_seconds,
                                              const std::optional<std::filesystem::path>& profile, bool profiling,
                                              std::ostream& out, std::ostream& err) {
  if (auto valid = validate_benchmark_shape(shape.rows, shape.inner, shape.columns); !valid) {
    return std::unexpected(std::move(valid).error());
  }
  // Refused even when `profiling` is off and the clock would not be used, so a bad clock never
  // costs a device run.
  if (clock_hz == 0) return std::unexpected(Error::msg("benchmark clock must be nonzero"));

  const auto values = constant_inputs(compiled.inputs, gemm_benchmark_input_value);
  auto packed = diagnostic::pack_inputs(application, compiled.inputs, values);
  if (!packed) return std::unexpected(std::move(packed).error());
  auto output = run_initialized_program(runtime, application, packed->weights, packed->inputs, timeout_seconds, err);
  if (!output) return std::unexpected(std::move(output).error());

  // The storage map of the logical output tells the check where its elements lie in the raw image;
  // without one there is nothing to compare.
  const auto entry = std::ranges::find_if(compiled.outputs,
                                          [](const diagnostic::DiagnosticTensor& t) { return t.name == "output.0"; });
  if (entry == compiled.outputs.end()) {
    return std::unexpected(Error::msg("benchmark package has no logical output storage map"));
  }
  // A row of ones times a column of quarters: exact in every precision the
  // product can be kept in.
  const std::vector<float> expected(diagnostic::element_count(entry->shape), static_cast<float>(shape.inner) * 0.25f);
  // The expected value grows with the inner dimension: for shape.inner = 4096 each element is 4096
  // × 0.25 = 1024.
  const ReferenceTolerance tolerance{ReferenceTolerance::Elementwise{0.01f, 0.002f}};
  // On success `error` holds the measured deviation, not a failure; both forms of the report line
  // print it.
  auto error = verify_logical_output(application.outputs, *entry, *output, expected, tolerance, out);
  if (!error) return std::unexpected(std::move(error).error());
  log_benchmark_cycles("gemm-benchmark", application.outputs, *output, compiled.estimated_cycles);

  // Without profiling the line carries the shape and the deviation but no measurement, and the
  // profile is not written.
  if (!profiling) {
    out << gemm_benchmark_line(shape, std::nullopt, *error);
    return {};
  }
  auto cycles = benchmark_cycles(application.outputs, *output, tile_count);
  if (!cycles) return std::unexpected(std::move(cycles).error());
  if (auto written = write_profile(application, *output, clock_hz, profile, out); !written) {
    return std::unexpected(std::move(written).error());
  }
  // Counted from the output bindings, so it can differ from `tile_count`, which the caller passes
  // and which is reported beside it.
  auto active = binding_tile_count(application.outputs);
  if (!active) return std::unexpected(std::move(active).error());
  const BenchmarkMeasurement measured{.cycles = *cycles,
                                      .active_tiles = *active,
                                      .execution_tiles = tile_count,
                                      .input_bytes = packed->inputs.size(),
                                      .weight_bytes = packed->weights.size(),
                                      .clock_hz = clock_hz};
  out << gemm_benchmark_line(shape, measured, *error);
  return {};
}

}  // namespace quorvel
