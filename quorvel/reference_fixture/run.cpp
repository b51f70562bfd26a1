#include "quorvel/reference_fixture/run.hpp"

namespace quorvel::reference_fixture {

std::expected<void, zur_common::Error> run(zur_runtime::Runtime&, const zur_package::Application&,
                                           const zur_codegen::graph::ComputeGraph&,
                                           const zur_codegen::package::CompiledPackage&, const std::filesystem::path&,
                                           std::uint64_t, std::uint32_t, std::ostream&, std::ostream&) {
  return std::unexpected(zur_common::Error::msg("the reference fixture runner is not built yet"));
}

}  // namespace quorvel::reference_fixture
