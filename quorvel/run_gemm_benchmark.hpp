// The runner of "gemm-benchmark": times one large GEMM on the device from the
// cycle counters of its package and checks its output.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <iosfwd>
#include <optional>

#include "zur-codegen/package/compiled_package.hpp"
#include "zur-common/error.hpp"
#include "zur-package/application.hpp"
#include "zur-runtime/runtime.hpp"

namespace quorvel {

struct GemmBenchmarkShape {
  std::uint32_t rows = 0;
  std::uint32_t inner = 0;
  std::uint32_t columns = 0;
};

std::expected<void, zur_common::Error> run_gemm_benchmark(zur_runtime::Runtime& runtime,
                                                          const zur_package::Application& application,
                                                          const zur_codegen::package::CompiledPackage& compiled,
                                                          std::uint16_t tile_count, const GemmBenchmarkShape& shape,
                                                          std::uint64_t clock_hz, std::uint64_t timeout_seconds,
                                                          const std::optional<std::filesystem::path>& profile,
                                                          bool profiling, std::ostream& out, std::ostream& err);

}  // namespace quorvel
