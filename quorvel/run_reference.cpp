#include "quorvel/run_reference.hpp"

namespace quorvel {

std::expected<ReferenceRun, zur_common::Error> run_reference(zur_runtime::Runtime&, const zur_package::Application&,
                                                             const zur_codegen::graph::ComputeGraph&,
                                                             const zur_codegen::package::CompiledPackage&,
                                                             const ReferenceRunOptions&, std::ostream&,
                                                             std::ostream&) {
  return std::unexpected(zur_common::Error::msg("the reference runner is not built yet"));
}

}  // namespace quorvel
