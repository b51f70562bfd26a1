#include "quorvel/run_gemm.hpp"

namespace quorvel {

std::expected<void, zur_common::Error> run_gemm(zur_runtime::Runtime&, const zur_package::Application&,
                                                const zur_codegen::package::CompiledPackage&, std::uint64_t,
                                                std::ostream&, std::ostream&) {
  return std::unexpected(zur_common::Error::msg("the GEMM smoke runner is not built yet"));
}

}  // namespace quorvel
