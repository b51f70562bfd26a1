/*
 * Chooses which evaluated plans survive, in three stages. Plans dominated by another of the same
 * operand and output formats are dropped, and the rest are ranked by memory excess and then cost.
 * Picks are then made under the limit, from special-purpose minima through distinct demand
 * coverage and distinct formats to plain rank. Finally each pick may bring along one twin, which
 * is how the result can exceed the limit. After ranking, the code works with positions in `kept`,
 * translated back to indices of `evaluated` at the end.
 */
#include "zur-codegen/mid/candidates/candidate_selection.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <tuple>
#include <unordered_map>

#include "zur-codegen/mid/layout/hasher.hpp"
#include "zur-codegen/mid/lowering/tile_memory_limits.hpp"
#include "zur-common/checked.hpp"

namespace zur_codegen::mid::candidates {
namespace {

using zur_common::saturating_add;
using zur_common::saturating_sub;

// Zero for a plan within the limit, so such plans tie on the first part of the sort key and are
// ordered by cycles.
std::uint64_t excess(const lowering::PlanMetrics& m) {
  return saturating_sub(m.maximum_standard_allocation, lowering::kAllocationLimitBytes);
}

auto sort_key(const EvaluatedPlan& e) {
  const auto& m = e.metrics;
  // Excess leads, so a fast plan over the limit ranks behind a slow one that fits. The remaining
  // fields break ties in turn.
  return std::make_tuple(excess(m), m.estimated_cycles, saturating_add(m.total, m.exchange_rows), m.interleaved,
                         m.exchange_rows);
}

// The output format a picked plan stands for.
struct FormatKey {
  std::optional<op::GemmOrientation> orientation;
  std::optional<std::uint16_t> inner_partitions;
  std::optional<std::pair<bool, bool>> split_result;
  layout::Precision precision;
  layout::ElementOrder order;
  std::optional<OperatorCompatibility::Output> output;
  friend bool operator==(const FormatKey&, const FormatKey&) = default;
};

FormatKey format_key(const EvaluatedPlan& e) {
  const auto& c = e.compatibility;
  FormatKey key{.orientation = c.orientation,
                .inner_partitions = c.inner_partitions,
                .split_result = std::nullopt,
                .precision = std::get<0>(c.output),
                .order = std::get<1>(c.output),
                .output = std::nullopt};
  // Partition counts are reduced to whether each side is cut at all: (4, 1) and (9, 1) share a
  // key, (4, 2) does not.
  if (c.result_partitions) key.split_result = std::make_pair(c.result_partitions->first > 1, c.result_partitions->second > 1);
  // The whole output format enters the key only without inner partitions; with them, plans that
  // agree on the coarser fields count as one format.
  if (!c.inner_partitions) key.output = c.output;
  return key;
}

template <class T>
bool first_sighting(std::vector<T>& seen, T value) {
  if (std::find(seen.begin(), seen.end(), value) != seen.end()) return false;
  seen.push_back(std::move(value));
  return true;
}

}  // namespace

std::vector<std::size_t> select_candidates(std::span<const EvaluatedPlan> evaluated, const graph::TensorShape& output,
                                           std::size_t limit, std::span<const demand::OutputDemand> demands,
                                           bool capacity_baseline) {
  // Dominance within equal operand formats, in list order. Each plan is
  // weighed only against the kept plans of its own formats: the kept plans
  // are held per distinct formats, found by their hash.
  std::vector<std::vector<std::size_t>> kept_by_formats;
  std::unordered_multimap<std::size_t, std::size_t> formats_by_hash;
  for (std::size_t i = 0; i < evaluated.size(); ++i) {
    const EvaluatedPlan& next = evaluated[i];
    const std::size_t hash = layout::hash_of(next.compatibility);
    std::vector<std::size_t>* same_formats = nullptr;
    // Different formats can share a hash, so each candidate list is confirmed by comparing the
    // formats themselves. Its first plan suffices, since all plans in a list have equal formats.
    for (auto [at, end] = formats_by_hash.equal_range(hash); at != end && same_formats == nullptr; ++at) {
      // Never empty: a plan leaves its list only for one that joins it.
      std::vector<std::size_t>& list = kept_by_formats[at->second];
      if (evaluated[list.front()].compatibility == next.compatibility) same_formats = &list;
    }
    if (same_formats == nullptr) {
      formats_by_hash.emplace(hash, kept_by_formats.size());
      kept_by_formats.push_back({i});
      continue;
    }
    if (std::any_of(same_formats->begin(), same_formats->end(),
                    [&](std::size_t k) { return evaluated[k].metrics.dominates(next.metrics); })) {
      continue;
    }
    // Erasing may empty the list for a moment; the append right after restores the rule that no
    // list is empty.
    std::erase_if(*same_formats, [&](std::size_t k) { return next.metrics.dominates(evaluated[k].metrics); });
    same_formats->push_back(i);
  }
  std::vector<std::size_t> kept;
  for (const std::vector<std::size_t>& list : kept_by_formats) kept.insert(kept.end(), list.begin(), list.end());
  // The lists are grouped by format, so list order is restored first; the stable sort then lets
  // the earlier plan win a tie.
  std::sort(kept.begin(), kept.end());
  std::stable_sort(kept.begin(), kept.end(),
                   [&](std::size_t a, std::size_t b) { return sort_key(evaluated[a]) < sort_key(evaluated[b]); });
  const auto at = [&](std::size_t position) -> const EvaluatedPlan& { return evaluated[kept[position]]; };
  const std::size_t n = kept.size();

  // A plan without implementation has no real figures: it neither fits nor is
  // picked while some plan has an implementation.
  const bool any_implemented = std::any_of(kept.begin(), kept.end(), [&](std::size_t k) { return evaluated[k].implemented; });
  const auto usable = [&](std::size_t p) { return !any_implemented || at(p).implemented; };
  const auto fits = [&](std::size_t p) {
    return at(p).implemented && at(p).metrics.maximum_standard_allocation <= lowering::kAllocationLimitBytes;
  };
  bool any_fits = false;
  for (std::size_t p = 0; p < n; ++p) any_fits = any_fits || fits(p);
  // If some plan fits, the others are out of the running; if none does, the usable ones compete,
  // so that an operation without a fitting plan still gets candidates.
  const auto eligible = [&](std::size_t p) { return any_fits ? fits(p) : usable(p); };

  // An ordered set of positions: a plan picked by two rules takes one slot, and the result comes
  // out in rank order whatever the order of picking.
  std::set<std::size_t> picked;
  const auto pick_min = [&](auto&& admitted, auto&& key) {
    std::optional<std::size_t> best;
    for (std::size_t p = 0; p < n; ++p) {
      // The strict comparison keeps the better-ranked plan when keys are equal.
      if (admitted(p) && (!best || key(p) < key(*best))) best = p;
    }
    if (best) picked.insert(*best);
  };
  // The plan with the smallest allocation is secured before slots run out. At limit 1 both special
  // picks are skipped, leaving the sole slot to the best-ranked eligible plan.
  if (limit >= 2 && capacity_baseline) {
    pick_min(usable, [&](std::size_t p) {
      const auto& m = at(p).metrics;
      return std::make_tuple(m.maximum_standard_allocation, m.total, m.estimated_cycles);
    });
  }
  // Secures the plan with the fewest exchange rows. At limit 2 this and the capacity pick, if they
  // differ, already fill every slot.
  if (limit >= 2) {
    pick_min(eligible, [&](std::size_t p) {
      const auto& m = at(p).metrics;
      return std::make_pair(m.exchange_rows, m.estimated_cycles);
    });
  }
  if (!demands.empty()) {
    std::vector<std::vector<bool>> seen;
    for (std::size_t p = 0; p < n && picked.size() < limit; ++p) {
      if (!eligible(p)) continue;
      std::vector<bool> coverage;
      const auto& l = at(p).plan->requirements.output.format.layout;
      // The coverage records which demands the output layout meets, such as (true, false, true).
      // The best-ranked plan of each distinct pattern is picked, and meeting none is a pattern
      // too.
      for (const auto& d : demands) coverage.push_back(d.matches(l, output));
      if (first_sighting(seen, std::move(coverage))) picked.insert(p);
    }
  }
  {
    std::vector<FormatKey> seen;
    for (std::size_t p = 0; p < n && picked.size() < limit; ++p) {
      if (eligible(p) && first_sighting(seen, format_key(at(p)))) picked.insert(p);
    }
  }
  // Slots still free go to the best-ranked plans not yet picked; inserting a picked one again
  // changes nothing.
  for (std::size_t p = 0; p < n && picked.size() < limit; ++p) {
    if (eligible(p)) picked.insert(p);
  }

  // Twins: the same operator, dispatch and output requirement, equally fast
  // and over the limit by as much, with operands in other formats.
  std::set<std::size_t> result = picked;
  // Walks `picked` while adding to `result`, so a twin does not bring in a twin of its own. A plan
  // cannot match itself, because its inputs are equal.
  for (const std::size_t p : picked) {
    const EvaluatedPlan& a = at(p);
    for (std::size_t q = 0; q < n; ++q) {
      const EvaluatedPlan& b = at(q);
      // The cheap figures first, the operator's nested variants last.
      if (b.metrics.estimated_cycles != a.metrics.estimated_cycles || excess(b.metrics) != excess(a.metrics) ||
          !usable(q) || b.compatibility.inputs == a.compatibility.inputs || b.plan->op != a.plan->op ||
          b.plan->dispatch != a.plan->dispatch || b.plan->requirements.output != a.plan->requirements.output) {
        continue;
      }
      result.insert(q);
      // One match per pick ends the search, which bounds the result at twice the limit, even if
      // the match was already picked.
      break;
    }
  }

  std::vector<std::size_t> indices;
  indices.reserve(result.size());
  for (const std::size_t p : result) indices.push_back(kept[p]);
  return indices;
}

}  // namespace zur_codegen::mid::candidates
