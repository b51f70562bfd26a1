#include "quorvel/run_projected_attention_benchmark.hpp"

namespace quorvel {

std::expected<void, zur_common::Error> run_projected_attention_benchmark(
    zur_runtime::Runtime&, const zur_package::Application&, const zur_codegen::package::CompiledPackage&, std::uint32_t,
    std::uint32_t, std::uint64_t, std::uint64_t, const std::optional<std::filesystem::path>&, std::ostream&,
    std::ostream&) {
  return std::unexpected(zur_common::Error::msg("the attention benchmark runner is not built yet"));
}

}  // namespace quorvel
