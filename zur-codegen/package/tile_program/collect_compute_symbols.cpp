/*
 * Walks a step tree depth first and gathers the routine names it calls into one shared list,
 * visiting a repeat's body once whatever its iteration count.
 */
#include "zur-codegen/package/tile_program/collect_compute_symbols.hpp"

#include <variant>

#include "zur-codegen/emit/runtime_routines.hpp"

namespace zur_codegen::package::tile_program {

void collect_compute_symbols(std::vector<std::string>& names, std::span<const tile::TileStep> steps) {
  for (const tile::TileStep& step : steps) {
    if (const auto* compute = std::get_if<tile::ComputeStep>(&step.value)) {
      names.push_back(compute->symbol);
    } else if (const auto* repeat = std::get_if<tile::RepeatStep>(&step.value)) {
      collect_compute_symbols(names, repeat->body);
    }
    // Stands outside the branch above because any kind of step can be sampled.
    if (step.start_sample || step.end_sample) names.emplace_back(emit::RUNTIME_SAMPLE_CYCLE_ROUTINE);
  }
}

}  // namespace zur_codegen::package::tile_program
