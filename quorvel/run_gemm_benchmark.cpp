#include "quorvel/run_gemm_benchmark.hpp"

namespace quorvel {

std::expected<void, zur_common::Error> run_gemm_benchmark(zur_runtime::Runtime&, const zur_package::Application&,
                                                          const zur_codegen::package::CompiledPackage&, std::uint16_t,
                                                          const GemmBenchmarkShape&, std::uint64_t, std::uint64_t,
                                                          const std::optional<std::filesystem::path>&, bool,
                                                          std::ostream&, std::ostream&) {
  return std::unexpected(zur_common::Error::msg("the GEMM benchmark runner is not built yet"));
}

}  // namespace quorvel
