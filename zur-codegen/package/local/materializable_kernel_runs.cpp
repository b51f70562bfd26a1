/*
 * Tries to materialise each kernel run of a program with every block value at address 0, and
 * reports the first refusal. Tiles are checked in parallel over one read-only address map, and
 * each tile's list is walked in order, descending into repeat bodies. The materialised steps are
 * discarded, as only their success matters.
 */
#include "zur-codegen/package/local/materializable_kernel_runs.hpp"

#include <cstddef>
#include <map>
#include <span>
#include <variant>

#include "zur-codegen/kernel/materialize_kernel_run.hpp"
#include "zur-codegen/tile/tile_lowering_error.hpp"
#include "zur-common/parallel.hpp"

namespace zur_codegen::package::local {

namespace {

// Holds references only, so the program, plan and address map must outlive the parallel walk.
struct Walk {
  const low::LowProgram& program;
  const kernel::build::KernelBuildPlan& plan;
  const std::map<low::graph::BlockValueId, std::uint32_t>& at_zero;
};

std::expected<void, PackageBuildError> check_list(const Walk& walk, std::span<const low::TileWork> list) {
  for (const low::TileWorkRef& item : walk.program.work(list)) {
    if (const auto* run = std::get_if<low::TileWorkRef::Kernel>(&item.value)) {
      // No repeat addresses: inside a repeat only the base differs, never the spans.
      auto step = kernel::materialize_kernel_run(*run->run, walk.program.graph->values, walk.at_zero, walk.plan, {});
      if (!step) return std::unexpected(PackageBuildError(tile::TileLoweringError::kernel(std::move(step.error()))));
    } else if (const auto* repeat = std::get_if<low::TileWorkRef::Repeat>(&item.value)) {
      // Repeats may nest, so the body goes through the same walk, once whatever its repeat count;
      // other kinds of work are passed over.
      if (auto body = check_list(walk, repeat->run->body.work); !body) return body;
    }
  }
  return {};
}

}  // namespace

std::expected<void, PackageBuildError> check_kernel_runs_materialize(const low::LowProgram& program,
                                                                     const kernel::build::KernelBuildPlan& plan) {
  std::map<low::graph::BlockValueId, std::uint32_t> at_zero;
  // The end hint makes each insertion cheap when ids ascend; in another order the map is still
  // correct, only slower to build.
  for (const low::graph::BlockValue& value : program.graph->values) at_zero.emplace_hint(at_zero.end(), value.id, 0);
  const Walk walk{program, plan, at_zero};
  return zur_common::parallel_map(program.tiles.size(),
                                  [&](std::size_t tile) { return check_list(walk, program.tiles[tile].work); });
}

}  // namespace zur_codegen::package::local
