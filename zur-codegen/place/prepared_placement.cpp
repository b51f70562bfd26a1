/*
 * Runs the part of placement that depends on the program alone: one analysis, its split by tile,
 * then each tile's preparation in parallel.
 */
#include "zur-codegen/place/prepared_placement.hpp"

#include <utility>

#include "zur-codegen/place/analyze_allocations.hpp"
#include "zur-common/parallel.hpp"

namespace zur_codegen::place {

std::expected<PreparedPlacement, PlacementError> prepare_placement(const low::LowProgram& program) {
  auto analysis = analyze_allocations(program);
  if (!analysis) return std::unexpected(analysis.error());
  PreparedPlacement prepared;
  prepared.graph = program.graph.get();
  prepared.analysis = std::move(*analysis);
  // Split only after the analysis has reached its final member, because the shares point into it.
  prepared.shares = split_by_tile(*program.graph, prepared.analysis);
  prepared.tiles.resize(prepared.shares.size());
  // Each task writes just its own slot, sized beforehand, so no lock is needed.
  zur_common::parallel_map(prepared.shares.size(), [&](std::size_t tile) {
    prepared.tiles[tile] = prepare_tile(program, prepared.analysis, prepared.shares[tile], tile);
  });
  return prepared;
}

}  // namespace zur_codegen::place
