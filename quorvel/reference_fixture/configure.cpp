#include "quorvel/reference_fixture/configure.hpp"

namespace quorvel::reference_fixture {

std::expected<void, zur_common::Error> configure(const zur_codegen::graph::ComputeGraph&,
                                                 zur_codegen::mid::PipelineConfig&, const std::filesystem::path&) {
  return std::unexpected(zur_common::Error::msg("reference calibration is not built yet"));
}

}  // namespace quorvel::reference_fixture
