// The runner of "siglip-mlp-benchmark": times the MLP blocks on the device
// and checks their output numerically against the host reference.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <iosfwd>
#include <optional>

#include "zur-codegen/graph/compute_graph.hpp"
#include "zur-codegen/package/compiled_package.hpp"
#include "zur-common/error.hpp"
#include "zur-package/application.hpp"
#include "zur-runtime/runtime.hpp"

namespace quorvel {

struct MlpBenchmarkShape {
  std::uint32_t batch = 0;
  std::uint32_t tokens = 0;
  std::uint32_t dimension = 0;
  std::uint32_t hidden = 0;
  std::uint32_t blocks = 0;
};

std::expected<void, zur_common::Error> run_siglip_mlp_benchmark(
    zur_runtime::Runtime& runtime, const zur_package::Application& application,
    const zur_codegen::graph::ComputeGraph& graph, const zur_codegen::package::CompiledPackage& compiled,
    std::uint16_t tile_count, const MlpBenchmarkShape& shape, std::uint64_t clock_hz, std::uint64_t timeout_seconds,
    const std::optional<std::filesystem::path>& profile, bool profiling, std::ostream& out, std::ostream& err);

}  // namespace quorvel
