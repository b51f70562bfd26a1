#include "quorvel/reference_fixture/validate.hpp"

namespace quorvel::reference_fixture {

std::expected<void, zur_common::Error> validate(const std::filesystem::path&, const zur_codegen::graph::ComputeGraph&,
                                                std::uint32_t) {
  return std::unexpected(zur_common::Error::msg("reference fixtures are not built yet"));
}

}  // namespace quorvel::reference_fixture
