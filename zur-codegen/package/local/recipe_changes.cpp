/*
 * Both comparisons walk the winner's entries and look each up in the incumbent, so they report
 * only what the winner adds or alters.
 */
#include "zur-codegen/package/local/recipe_changes.hpp"

namespace zur_codegen::package::local {

std::vector<std::uint32_t> changed_operations(const mid::baseline::Recipe& incumbent,
                                              const mid::baseline::Recipe& winner) {
  std::vector<std::uint32_t> changed;
  // If the incumbent plans operations 1 and 2 and the winner keeps 1, drops 2 and adds 3, only 3
  // is reported.
  for (const auto& [id, plan] : winner.plans) {
    const auto old = incumbent.plans.find(id);
    if (old == incumbent.plans.end() || !(old->second == plan)) changed.push_back(id.index);
  }
  return changed;
}

std::vector<std::uint32_t> opened_boundaries(const mid::baseline::Recipe& incumbent,
                                             const mid::baseline::Recipe& winner) {
  std::vector<std::uint32_t> opened;
  for (const auto id : winner.open_boundaries) {
    if (!incumbent.open_boundaries.contains(id)) opened.push_back(id.index);
  }
  return opened;
}

}  // namespace zur_codegen::package::local
