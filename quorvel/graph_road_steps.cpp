#include "quorvel/graph_road_steps.hpp"

#include "quorvel/exchange_stress/build_phase_replay.hpp"
#include "quorvel/execute_exchange_replay.hpp"
#include "quorvel/inspect_exchange_rows.hpp"
#include "quorvel/reference_fixture/validate.hpp"

namespace quorvel {
namespace {

// Wired to the compiler's expansion benchmark when that is built.
std::expected<std::string, zur_common::Error> expansion_benchmark_not_built(const zur_codegen::graph::ComputeGraph&,
                                                                            const zur_codegen::package::PackageConfig&,
                                                                            bool) {
  return std::unexpected(zur_common::Error::msg("the expansion benchmark is not built yet"));
}

}  // namespace

GraphRoadSteps::GraphRoadSteps()
    : validate_fixture(reference_fixture::validate),
      benchmark_expansion(expansion_benchmark_not_built),
      build_phase_replay(exchange_stress::build_phase_replay),
      execute_exchange_replay(quorvel::execute_exchange_replay),
      inspect_rows(inspect_exchange_rows) {}

}  // namespace quorvel
