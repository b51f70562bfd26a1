/*
 * Turns an incumbent into the ordered list of candidates for one search step: recipes are proposed
 * from it, lowered in parallel, filtered, then sorted by estimate. The same work can run in the
 * background, where it owns copies of the incumbent and the visited list, so the caller may
 * replace its own meanwhile.
 */
#include "zur-codegen/package/local/lowered_candidates.hpp"

#include <algorithm>
#include <utility>

#include "zur-codegen/mid/baseline/lower.hpp"
#include "zur-codegen/package/local/proposals.hpp"
#include "zur-codegen/package/local/search_log_target.hpp"
#include "zur-common/log.hpp"
#include "zur-common/parallel.hpp"

namespace zur_codegen::package::local {

namespace {

using mid::baseline::Baseline;
using mid::baseline::Recipe;

bool was_visited(const std::vector<Recipe>& visited, const Recipe& recipe) {
  return std::ranges::find(visited, recipe) != visited.end();
}

}  // namespace

Baseline next_incumbent(Baseline winner, const std::map<graph::OperationId, std::vector<mid::op::OperatorPlan>>& incumbent) {
  // An operation the winner already has keeps the winner's plans, since try_emplace leaves
  // existing keys alone; only missing ones are copied in.
  for (const auto& [id, plans] : incumbent) winner.alternatives.try_emplace(id, plans);
  return winner;
}

std::vector<Baseline> lowered_candidates(const SearchInputs& inputs, const Baseline& incumbent,
                                         const std::vector<Recipe>& visited, std::stop_token stop) {
  const std::vector<Recipe> proposed = proposals::generate(incumbent.recipe, incumbent.alternatives, *inputs.graph,
                                                           inputs.working.max_parallel_reductions);
  const std::uint64_t incumbent_estimate = incumbent.program.estimated_cycles;
  std::vector<std::optional<Baseline>> lowered =
      zur_common::parallel_map(proposed.size(), [&](std::size_t i) -> std::optional<Baseline> {
        // Checked before lowering, to spare the cost of a recipe already tried.
        if (stop.stop_requested() || was_visited(visited, proposed[i])) return std::nullopt;
        auto baseline = mid::baseline::lower(*inputs.graph, inputs.working, *inputs.cost_model, proposed[i]);
        if (!baseline) {
          ZUR_LOG(Debug, kSearchTarget, "discarded invalid local recipe",
                  zur_common::log::field("error", baseline.error().message()));
          return std::nullopt;
        }
        // Checked again because the recipe the lowered baseline carries is compared here, and it
        // need not equal the proposed one.
        if (was_visited(visited, baseline->recipe)) return std::nullopt;
        // Strictly lower only: with an incumbent estimate of 100, a candidate at 100 is dropped
        // and one at 99 stays.
        if (baseline->program.estimated_cycles >= incumbent_estimate) return std::nullopt;
        return std::move(*baseline);
      });
  std::vector<Baseline> survivors;
  for (auto& candidate : lowered) {
    if (candidate) survivors.push_back(std::move(*candidate));
  }
  // The sort must be stable, so that candidates with equal estimates stay in proposal order.
  std::ranges::stable_sort(survivors, {}, [](const Baseline& b) { return b.program.estimated_cycles; });
  return survivors;
}

LoweredAhead lower_ahead(std::shared_ptr<const SearchInputs> inputs, bool wanted, Baseline incumbent,
                         std::vector<Recipe> visited) {
  if (!wanted) return {};
  // The shared pointer keeps the inputs alive for the task, but the graph they point to is a plain
  // pointer and must outlive it.
  return LoweredAhead(
      [inputs = std::move(inputs), incumbent = std::move(incumbent), visited = std::move(visited)](std::stop_token stop) {
        return lowered_candidates(*inputs, incumbent, visited, std::move(stop));
      });
}

}  // namespace zur_codegen::package::local
