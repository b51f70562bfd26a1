// Which shard holds which part of a requested box of a value's elements.
// Built from the value's shards (partitions, and replicas of a partition on
// several tiles), it splits a request along the partitions that meet it and
// names one owner per piece, preferring a replica on the requesting tile.
// Shards are compared by their logical boxes only; padding plays no part.
// Regions are kept sorted along the axis with the most distinct starts, so a
// query binary-searches the regions that can meet it; the pieces of a view
// are computed once and serve every tile that asks for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "zur-codegen/low/expand/ownership/owners.hpp"
#include "zur-codegen/low/graph/block_value.hpp"
#include "zur-codegen/low/graph/ids.hpp"
#include "zur-codegen/mid/layout/shard_extent.hpp"

namespace zur_codegen::low::expand::ownership {

// One piece of a requested view (logical extents, no padding) and the shard
// that supplies it.
struct OwnedPiece {
  std::vector<mid::layout::ShardExtent> extents;
  graph::BlockValueId shard;

  friend bool operator==(const OwnedPiece&, const OwnedPiece&) = default;
};

// `OwnedPiece { extents: [..], shard: BlockValueId(3) }`.
void write_debug(zur_common::DebugWriter& w, const OwnedPiece& piece);

class CopyRegions {
 public:
  using Extents = std::vector<mid::layout::ShardExtent>;
  // A distinct logical box among the shards, and the shards holding it.
  using Region = std::pair<Extents, std::shared_ptr<const Owners>>;

  // The regions of `candidates`, each an index into `values`; the position
  // in the list ranks the shards, the earliest preferred.
  CopyRegions(std::span<const graph::BlockValue> values, std::span<const graph::BlockValueId> candidates);

  // The non-empty intersections of `view` (padding ignored) with the regions
  // of its rank, in box order, each with its owner for `tile`. Empty when no
  // region meets the view.
  std::vector<OwnedPiece> intersections(std::span<const mid::layout::ShardExtent> view, std::uint16_t tile);

  // The axis position the regions are sorted along; none without regions,
  // with regions of different ranks, or of rank 0.
  const std::optional<std::size_t>& axis() const { return axis_; }
  const std::vector<Region>& regions() const { return regions_; }
  // The pieces of every view asked for so far, by the view's logical extents.
  const std::map<Extents, std::vector<Region>>& memo() const { return memo_; }

 private:
  std::vector<Region> compute(const Extents& key) const;

  std::optional<std::size_t> axis_;
  std::vector<Region> regions_;
  // Per region, the largest logical end along `axis_` of it and every region before it.
  std::vector<std::uint32_t> ends_;
  std::map<Extents, std::vector<Region>> memo_;
};

}  // namespace zur_codegen::low::expand::ownership
