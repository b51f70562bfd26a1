#include "quorvel/diagnostic/run.hpp"

namespace quorvel::diagnostic {

std::expected<void, zur_common::Error> run(zur_runtime::Runtime&, const zur_codegen::graph::ComputeGraph&,
                                           const zur_codegen::package::DiagnosticPackage&, std::uint64_t,
                                           std::chrono::seconds, float, float, std::ostream&, std::ostream&) {
  return std::unexpected(zur_common::Error::msg("the diagnostic checkpoint runner is not built yet"));
}

}  // namespace quorvel::diagnostic
