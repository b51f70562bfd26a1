#include "quorvel/run_siglip_mlp_benchmark.hpp"

namespace quorvel {

std::expected<void, zur_common::Error> run_siglip_mlp_benchmark(
    zur_runtime::Runtime&, const zur_package::Application&, const zur_codegen::graph::ComputeGraph&,
    const zur_codegen::package::CompiledPackage&, std::uint16_t, const MlpBenchmarkShape&, std::uint64_t, std::uint64_t,
    const std::optional<std::filesystem::path>&, bool, std::ostream&, std::ostream&) {
  return std::unexpected(zur_common::Error::msg("the MLP benchmark runner is not built yet"));
}

}  // namespace quorvel
