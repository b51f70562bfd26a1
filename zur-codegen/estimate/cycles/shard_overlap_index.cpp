/*
 * Sorts the non-empty groups by their range on each axis once, then answers box queries with two
 * binary searches per axis. Query results point into the index's own storage and must not outlive
 * it. The overlap check for a whole layout uses each group's box as a query and confirms the
 * candidates with the exact test.
 */
#include "zur-codegen/estimate/cycles/shard_overlap_index.hpp"

#include <algorithm>
#include <utility>

namespace zur_codegen::estimate::cycles {

ShardOverlapIndex::ShardOverlapIndex(const ShardGroups& groups) : axes_(groups.rank) {
  for (std::size_t group = 0; group < groups.size(); ++group) {
    if (!is_empty_box(groups.box(group))) filled_.push_back(static_cast<std::uint32_t>(group));
  }
  std::vector<std::pair<ShardRange, std::uint32_t>> entries;
  entries.reserve(filled_.size());
  for (std::size_t axis = 0; axis < axes_.size(); ++axis) {
    entries.clear();
    for (std::uint32_t group : filled_) entries.emplace_back(groups.box(group)[axis], group);
    std::ranges::sort(entries);
    Axis& index = axes_[axis];
    for (const auto& [range, group] : entries) {
      if (index.ranges.empty() || index.ranges.back() != range) {
        if (!index.ranges.empty()) {
          // Starts ascend and no range is empty, so comparing neighbours is enough to prove all
          // ranges pairwise disjoint.
          index.disjoint = index.disjoint && range.first >= index.ranges.back().second;
          index.first_group.push_back(static_cast<std::uint32_t>(index.groups.size()));
        }
        // A running maximum never falls, which the binary search in candidates needs; the plain
        // ends can fall, as in [0, 10), [2, 3).
        index.reach.push_back(index.reach.empty() ? range.second : std::max(range.second, index.reach.back()));
        index.ranges.push_back(range);
      }
      index.groups.push_back(group);
    }
    index.first_group.push_back(static_cast<std::uint32_t>(index.groups.size()));
  }
}

std::span<const std::uint32_t> ShardOverlapIndex::candidates(std::span<const ShardRange> box) const {
  std::span<const std::uint32_t> narrowest = filled_;
  for (std::size_t axis = 0; axis < axes_.size(); ++axis) {
    const Axis& index = axes_[axis];
    // From the first range that ends after the box starts (the reach grows
    // with the index) to the last one that starts before the box ends.
    const auto lo = std::ranges::upper_bound(index.reach, box[axis].first) - index.reach.begin();
    // With ranges [0, 10), [2, 3), [8, 12) the reach is 10, 10, 12, so the box [5, 9) gets lo 0
    // and hi 3: [2, 3) comes along although it misses the box.
    const auto hi =
        std::ranges::lower_bound(index.ranges, box[axis].second, {}, &ShardRange::first) - index.ranges.begin();
    if (lo >= hi) return {};
    const std::span<const std::uint32_t> on_axis(index.groups.data() + index.first_group[lo],
                                                 index.groups.data() + index.first_group[hi]);
    if (on_axis.size() < narrowest.size()) narrowest = on_axis;
  }
  return narrowest;
}

bool ShardOverlapIndex::disjoint() const {
  return std::ranges::all_of(axes_, [](const Axis& axis) { return axis.disjoint; });
}

std::vector<bool> overlapping_groups(const ShardGroups& groups, const ShardOverlapIndex& index) {
  std::vector<bool> overlapping(groups.size(), false);
  if (index.disjoint()) return overlapping;
  for (std::size_t group = 0; group < groups.size(); ++group) {
    for (std::uint32_t other : index.candidates(groups.box(group))) {
      // Each non-empty group turns up among its own candidates and must not count as its own
      // overlap.
      if (other != group && boxes_meet(groups.box(group), groups.box(other))) overlapping[group] = true;
    }
  }
  return overlapping;
}

}  // namespace zur_codegen::estimate::cycles
