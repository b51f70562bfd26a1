/*
 * Runs the shared artifact build in diagnostic mode, then resolves the winner's inputs and
 * checkpoints against a topology made from its own tile count. The first error is returned alone;
 * on success the application and exchange data move into the result.
 */
#include "zur-codegen/package/build_diagnostic_package.hpp"

#include "zur-codegen/package/build_package.hpp"
#include "zur-codegen/package/diagnostic_checkpoints.hpp"
#include "zur-codegen/package/package_precisions.hpp"
#include "zur-codegen/package/z600_tile_order.hpp"
#include "zur-exchange/topology.hpp"

namespace zur_codegen::package {

std::expected<DiagnosticPackage, PackageBuildError> build_diagnostic_package(const graph::ComputeGraph& graph,
                                                                             const PackageConfig& config) {
  auto artifacts = build_package_artifacts(graph, config, true);
  if (!artifacts) return std::unexpected(std::move(artifacts.error()));
  // These names refer into `artifacts`, which must therefore live until the return. The cycle
  // estimate is not passed on.
  auto& [built, program, estimated_cycles] = *artifacts;
  auto topology = zur_exchange::Topology::create(z600_tile_order(program.graph->tile_count));
  if (!topology) return std::unexpected(PackageBuildError(std::move(topology.error())));
  auto inputs = package_inputs(program, built.placement, *topology);
  if (!inputs) return std::unexpected(std::move(inputs.error()));
  auto checkpoints = diagnostic_checkpoints(program, built.placement, *topology);
  if (!checkpoints) return std::unexpected(std::move(checkpoints.error()));
  // The precision lists are computed from `program`, a separate member from `built`, so moving the
  // application out first does not affect them.
  return DiagnosticPackage{.application = std::move(built.application),
                           .inputs = std::move(*inputs),
                           .checkpoints = std::move(*checkpoints),
                           .exchange_phases = std::move(built.exchange_phases),
                           .exchange_schedule = std::move(built.exchange_schedule),
                           .value_precisions = package_value_precisions(*program.graph),
                           .multiply_precisions = package_multiply_precisions(*program.graph),
                           .exchange_table_base = built.exchange_table_base};
}

}  // namespace zur_codegen::package
