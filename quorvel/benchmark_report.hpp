// The report lines of the GEMM and MLP benchmarks: what was run, and, when the
// run was profiled, its size on the device, its measured time and the
// throughput that time gives against the device's peak.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "quorvel/benchmark_cycles.hpp"
#include "quorvel/run_gemm_benchmark.hpp"
#include "quorvel/run_siglip_mlp_benchmark.hpp"

namespace quorvel {

struct BenchmarkMeasurement {
  BenchmarkCycles cycles;
  // Distinct tiles holding "output.0".
  std::uint16_t active_tiles = 0;
  // The run's tile count.
  std::uint16_t execution_tiles = 0;
  std::uint64_t input_bytes = 0;
  std::uint64_t weight_bytes = 0;
  std::uint64_t clock_hz = 0;
};

// Without a measurement, the short "profiling=false" line. Each ends in a newline.
std::string gemm_benchmark_line(const GemmBenchmarkShape& shape, const std::optional<BenchmarkMeasurement>& measured,
                                float maximum_error);
std::string siglip_mlp_benchmark_line(const MlpBenchmarkShape& shape,
                                      const std::optional<BenchmarkMeasurement>& measured, float maximum_error);

}  // namespace quorvel
