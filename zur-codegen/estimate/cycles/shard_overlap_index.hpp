// Finds the shard groups of one layout that a box of elements meets without
// testing every group: per axis, the distinct ranges of the groups sorted by
// (start, end) with the largest end reached so far, and the groups holding
// each range. The candidates for a box are the groups on the axis whose
// ranges narrow them most; every group the box meets is among them, and a
// caller tests each candidate with `boxes_meet`. Empty groups are left out.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "zur-codegen/estimate/cycles/shard_groups.hpp"

namespace zur_codegen::estimate::cycles {

class ShardOverlapIndex {
 public:
  explicit ShardOverlapIndex(const ShardGroups& groups);

  // A superset of the groups that meet `box`, ascending within each range.
  std::span<const std::uint32_t> candidates(std::span<const ShardRange> box) const;

  // No two groups share an element: on every axis the distinct ranges are
  // pairwise disjoint, so groups that differ on an axis are apart there.
  bool disjoint() const;

 private:
  struct Axis {
    std::vector<ShardRange> ranges;
    // The largest end among ranges[0 ..= i].
    std::vector<std::uint32_t> reach;
    // The groups of ranges[i] are groups[first_group[i] .. first_group[i + 1]).
    std::vector<std::uint32_t> first_group{0};
    std::vector<std::uint32_t> groups;
    bool disjoint = true;
  };
  std::vector<Axis> axes_;
  // Every group with at least one element.
  std::vector<std::uint32_t> filled_;
};

// Per group, whether it shares elements with another group of its layout.
// The shards of a resolved layout never do; explicit shard lists may.
std::vector<bool> overlapping_groups(const ShardGroups& groups, const ShardOverlapIndex& index);

}  // namespace zur_codegen::estimate::cycles
