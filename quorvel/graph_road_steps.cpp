/*
 * Fills the function fields of GraphRoadSteps with the real implementations, so a caller can
 * replace one field and keep the others. The benchmark goes through a local adapter that gives it
 * the signature of its field.
 */
#include "quorvel/graph_road_steps.hpp"

#include "quorvel/exchange_stress/build_phase_replay.hpp"
#include "quorvel/execute_exchange_replay.hpp"
#include "quorvel/inspect_exchange_rows.hpp"
#include "quorvel/reference_fixture/validate.hpp"
#include "zur-codegen/package/benchmark/benchmark_mid_expansion.hpp"
#include "zur-codegen/package/benchmark/expansion_benchmark_json.hpp"

namespace quorvel {
namespace {

// The benchmark plans with the pipeline configuration alone.
std::expected<std::string, zur_common::Error> expansion_benchmark_json(const zur_codegen::graph::ComputeGraph& graph,
                                                                       const zur_codegen::package::PackageConfig& config,
                                                                       bool caching) {
  namespace benchmark = zur_codegen::package::benchmark;
  auto record = benchmark::benchmark_mid_expansion(graph, config.pipeline, caching);
  // chain_of turns the benchmark's own error into the error type the field returns.
  if (!record) return std::unexpected(zur_common::chain_of(record.error()));
  return benchmark::expansion_benchmark_text(*record);
}

}  // namespace

// configuration and runners are not listed and so keep their own defaults. execute_exchange_replay
// needs its namespace here, because the plain name would find the member being initialized.
GraphRoadSteps::GraphRoadSteps()
    : validate_fixture(reference_fixture::validate),
      benchmark_expansion(expansion_benchmark_json),
      build_phase_replay(exchange_stress::build_phase_replay),
      execute_exchange_replay(quorvel::execute_exchange_replay),
      inspect_rows(inspect_exchange_rows) {}

}  // namespace quorvel
