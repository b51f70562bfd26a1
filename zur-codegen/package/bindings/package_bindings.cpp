/*
 * Collects a program's bindings in one pass over the graph inputs and one over its outputs, then
 * appends the cycle counters if profiling is on. Every binding is made before it is added to the
 * result, so the first error returns without the partly filled lists.
 */
#include "zur-codegen/package/bindings/package_bindings.hpp"

#include <fmt/format.h>

#include <cstddef>

#include "zur-codegen/package/bindings/binding.hpp"
#include "zur-codegen/package/bindings/cycle_binding.hpp"

namespace zur_codegen::package::bindings {

std::expected<PackageBindings, PackageBuildError> PackageBindings::create(const low::LowProgram& program,
                                                                          const place::Placement& placement,
                                                                          const zur_exchange::Topology& topology,
                                                                          const ProfileBindingInputs& profile,
                                                                          bool profiling) {
  const low::graph::TileGraph& graph = *program.graph;
  PackageBindings result;
  for (const low::graph::ProgramInput& input : graph.inputs) {
    auto made = binding(program, placement, topology, input.name, input.shards);
    if (!made) return std::unexpected(made.error());
    // Any kind other than `Host` goes to the weights. The reference makes the push below land in
    // the result itself.
    auto& list = input.kind == zur_codegen::graph::GraphInputKind::Host ? result.inputs : result.weights;
    list.push_back(std::move(*made));
  }
  for (std::size_t i = 0; i < graph.outputs.size(); ++i) {
    auto made = binding(program, placement, topology, fmt::format("output.{}", i), graph.outputs[i].blocks);
    if (!made) return std::unexpected(made.error());
    result.outputs.push_back(std::move(*made));
  }
  // Without profiling, `profile` is never read.
  if (!profiling) return result;

  // The counters follow the program outputs, so output i keeps position i in the list: with two
  // outputs, the counters take positions 2, 3 and 4.
  auto start = cycle_binding("profile.start-cycle", PROFILE_START_CYCLE_ADDRESS, graph.tile_count, topology);
  if (!start) return std::unexpected(start.error());
  result.outputs.push_back(std::move(*start));
  auto cycles = profile_cycles_binding(program, profile);
  if (!cycles) return std::unexpected(cycles.error());
  result.outputs.push_back(std::move(*cycles));
  auto end = cycle_binding("profile.end-cycle", PROFILE_END_CYCLE_ADDRESS, graph.tile_count, topology);
  if (!end) return std::unexpected(end.error());
  result.outputs.push_back(std::move(*end));
  return result;
}

}  // namespace zur_codegen::package::bindings
