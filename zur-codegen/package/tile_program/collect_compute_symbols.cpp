#include "zur-codegen/package/tile_program/collect_compute_symbols.hpp"

#include <variant>

#include "zur-codegen/package/runtime_routines.hpp"

namespace zur_codegen::package::tile_program {

void collect_compute_symbols(std::vector<std::string>& names, std::span<const TileStep> steps) {
  for (const TileStep& step : steps) {
    if (const auto* compute = std::get_if<ComputeStep>(&step.value)) {
      names.push_back(compute->symbol);
    } else if (const auto* repeat = std::get_if<RepeatStep>(&step.value)) {
      collect_compute_symbols(names, repeat->body);
    }
    if (step.start_sample || step.end_sample) names.emplace_back(RUNTIME_SAMPLE_CYCLE_ROUTINE);
  }
}

}  // namespace zur_codegen::package::tile_program
