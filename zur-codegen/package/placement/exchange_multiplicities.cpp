/*
 * Counts exchange phase runs by walking each tile's work list recursively, carrying the product of
 * the enclosing repeat counts, then takes the per-phase maximum over the tiles.
 */
#include "zur-codegen/package/placement/exchange_multiplicities.hpp"

#include <algorithm>
#include <variant>

#include "zur-common/checked.hpp"
#include "zur-common/error.hpp"

namespace zur_codegen::package::placement {

void count_exchanges(const low::LowProgram& program, std::span<const low::TileWork> work, std::uint64_t multiplicity,
                     std::vector<std::uint64_t>& counts) {
  for (const low::TileWork& item : work) {
    if (const auto* exchange = std::get_if<low::TileWork::Exchange>(&item.value)) {
      const std::uint32_t phase = exchange->phase.index;
      ZUR_ASSERT(phase < counts.size(), "a work list names an exchange phase of its graph");
      counts[phase] = zur_common::saturating_add(counts[phase], multiplicity);
    } else if (const auto* repeat = std::get_if<low::TileWork::Repeat>(&item.value)) {
      ZUR_ASSERT(repeat->run < program.repeat_runs.size(), "a work list names a repeat run of its program");
      const low::RepeatRun& run = program.repeat_runs[repeat->run];
      // Nested repeats multiply: a phase inside a repeat of 4 inside a repeat of 3 is reached with
      // multiplicity 12. The same counts vector is passed down, so occurrences inside and outside
      // a repeat add up.
      count_exchanges(program, run.body.work,
                      zur_common::saturating_mul(multiplicity, static_cast<std::uint64_t>(run.count)), counts);
    }
  }
}

std::vector<std::uint64_t> exchange_multiplicities(const low::LowProgram& program) {
  const std::size_t phases = program.graph->exchange_phases.size();
  std::vector<std::uint64_t> result(phases, 0);
  if (phases == 0) return result;
  std::vector<std::uint64_t> counts(phases, 0);
  for (const low::TileWorkList& list : program.tiles) {
    // Each tile starts from zero, because the maximum is wanted and not the sum: tiles running a
    // phase 5 and 3 times give 5, not 8.
    std::fill(counts.begin(), counts.end(), 0);
    count_exchanges(program, list.work, 1, counts);
    for (std::size_t k = 0; k < phases; ++k) result[k] = std::max(result[k], counts[k]);
  }
  return result;
}

}  // namespace zur_codegen::package::placement
