/*
 * Formats one benchmark run as a single line of key=value fields: a short form when nothing was
 * measured, and a long form that adds cycles, time and throughput. Both formatters get seconds and
 * peak from the same helper and divide the workload's operation count by those seconds, so the
 * efficiency compares two figures taken at the same clock rate. A measurement with zero cycles
 * would not give a finite throughput.
 */
#include "quorvel/benchmark_report.hpp"

#include <fmt/format.h>

namespace quorvel {
namespace {

// Time and peak of a measured run; the clock rate is nonzero by the runners' checks.
struct BenchmarkTiming {
  double seconds = 0.0;
  double peak_tflops = 0.0;
};

// Peak counts 128 operations per tile and cycle over the execution tiles, not just the active
// ones, so idle tiles lower the efficiency. With 1000 tiles at 1 GHz, 2000000 cycles give 0.002 s
// and the peak is 1000 * 1e9 * 128 / 1e12 = 128.
BenchmarkTiming benchmark_timing(const BenchmarkMeasurement& m) {
  const double clock = static_cast<double>(m.clock_hz);
  return BenchmarkTiming{static_cast<double>(m.cycles.cycles) / clock,
                         static_cast<double>(m.execution_tiles) * clock * 128.0 / 1e12};
}

}  // namespace

std::string gemm_benchmark_line(const GemmBenchmarkShape& shape, const std::optional<BenchmarkMeasurement>& measured,
                                float maximum_error) {
  // The names bind by position, so they must follow the declaration order of the shape's fields.
  const auto [rows, inner, columns] = shape;
  if (!measured) {
    return fmt::format(
        "workload=gemm-f16-r{}-k{}-c{} benchmark=gemm-f16 rows={} inner={} columns={} profiling=false "
        "maximumAbsoluteError={:.6f}\n",
        rows, inner, columns, rows, inner, columns, maximum_error);
  }
  const auto& m = *measured;
  const auto timing = benchmark_timing(m);
  // Each inner product term counts as a multiply and an add. Starting with 2.0 keeps the product
  // in floating point, where large shapes cannot wrap.
  const double tflops = 2.0 * rows * inner * columns / timing.seconds / 1e12;
  return fmt::format(
      "workload=gemm-f16-r{}-k{}-c{} benchmark=gemm-f16 rows={} inner={} columns={} activeTiles={} executionTiles={} "
      "inputBytes={} weightBytes={} cycles={} minimumTileCycles={} deviceMicroseconds={:.3f} tflops={:.3f} "
      "peakTflops={:.3f} efficiencyPercent={:.2f} maximumAbsoluteError={:.6f}\n",
      rows, inner, columns, rows, inner, columns, m.active_tiles, m.execution_tiles, m.input_bytes, m.weight_bytes,
      m.cycles.cycles, m.cycles.minimum_cycles, timing.seconds * 1e6, tflops, timing.peak_tflops,
      tflops / timing.peak_tflops * 100.0, maximum_error);
}

std::string siglip_mlp_benchmark_line(const MlpBenchmarkShape& shape,
                                      const std::optional<BenchmarkMeasurement>& measured, float maximum_error) {
  const auto [batch, tokens, dimension, hidden, blocks] = shape;
  if (!measured) {
    return fmt::format(
        "workload=siglip-mlp-f16-b{}-t{}-d{}-h{}-n{} benchmark=siglip-mlp-f16 batch={} tokens={} dimension={} "
        "hiddenDimension={} blocks={} biases=false profiling=false maximumAbsoluteError={:.6f}\n",
        batch, tokens, dimension, hidden, blocks, batch, tokens, dimension, hidden, blocks, maximum_error);
  }
  const auto& m = *measured;
  const auto timing = benchmark_timing(m);
  // Widened before the multiplication, so batch * tokens does not wrap at 32 bits.
  const std::uint64_t rows = std::uint64_t{batch} * tokens;
  // Two dense layers per block, two operations per term, give the factor 4; nothing but the dense
  // products is counted.
  const double tflops = static_cast<double>(rows) * 4.0 * dimension * hidden * blocks / timing.seconds / 1e12;
  return fmt::format(
      "workload=siglip-mlp-f16-b{}-t{}-d{}-h{}-n{} benchmark=siglip-mlp-f16 batch={} tokens={} rows={} dimension={} "
      "hiddenDimension={} blocks={} biases=false activeTiles={} executionTiles={} inputBytes={} weightBytes={} "
      "cycles={} minimumTileCycles={} deviceMicroseconds={:.3f} effectiveGemmTflops={:.3f} peakTflops={:.3f} "
      "efficiencyPercent={:.2f} maximumAbsoluteError={:.6f}\n",
      batch, tokens, dimension, hidden, blocks, batch, tokens, rows, dimension, hidden, blocks, m.active_tiles,
      m.execution_tiles, m.input_bytes, m.weight_bytes, m.cycles.cycles, m.cycles.minimum_cycles,
      timing.seconds * 1e6, tflops, timing.peak_tflops, tflops / timing.peak_tflops * 100.0, maximum_error);
}

}  // namespace quorvel
