/*
 * Answers box queries in two phases. The constructor groups shards with equal logical boxes under
 * one owner set, then sorts the groups and records running ends so that they can be searched. A
 * query goes through intersections, which normalises the view, looks it up in the memo and calls
 * compute on a miss. The owner is picked last, outside the memo, because it is the one part that
 * depends on the tile.
 */
#include "zur-codegen/low/expand/ownership/copy_regions.hpp"

#include <algorithm>

#include "zur-codegen/low/expand/mapping/intersect_extents.hpp"
#include "zur-common/debug.hpp"
#include "zur-common/error.hpp"

namespace zur_codegen::low::expand::ownership {

using mid::layout::ShardExtent;
using Extents = CopyRegions::Extents;

namespace {

// Setting the physical end to the logical end makes shards that differ only in padding compare
// equal as map keys.
Extents logical(std::span<const ShardExtent> extents) {
  Extents out(extents.begin(), extents.end());
  for (ShardExtent& e : out) e.physical_end = e.logical_end;
  return out;
}

// The position with the most distinct starts over all regions, the later
// position on a tie; none unless every region has the same nonzero rank.
std::optional<std::size_t> sort_axis(const std::vector<CopyRegions::Region>& regions) {
  if (regions.empty()) return std::nullopt;
  const std::size_t rank = regions.front().first.size();
  if (rank == 0) return std::nullopt;
  for (const auto& region : regions) {
    if (region.first.size() != rank) return std::nullopt;
  }
  std::size_t best = 0;
  std::size_t best_count = 0;
  std::vector<std::uint32_t> starts;
  for (std::size_t a = 0; a < rank; ++a) {
    starts.clear();
    for (const auto& region : regions) starts.push_back(region.first[a].start);
    std::ranges::sort(starts);
    // unique returns the leftover tail, whose begin marks the end of the distinct values. Starts
    // 0, 0, 4, 8 therefore count as 3. It removes only adjacent duplicates, hence the sort before
    // it.
    const auto count =
        static_cast<std::size_t>(std::ranges::distance(starts.begin(), std::ranges::unique(starts).begin()));
    if (count >= best_count) {
      best = a;
      best_count = count;
    }
  }
  return best;
}

}  // namespace

void write_debug(zur_common::DebugWriter& w, const OwnedPiece& piece) {
  w.record("OwnedPiece").field("extents", piece.extents).field("shard", piece.shard).finish();
}

CopyRegions::CopyRegions(std::span<const graph::BlockValue> values, std::span<const graph::BlockValueId> candidates) {
  std::map<Extents, Owners> boxes;
  for (std::size_t position = 0; position < candidates.size(); ++position) {
    const graph::BlockValueId id = candidates[position];
    ZUR_ASSERT(id.index < values.size(), "a candidate shard outside the shard table");
    const graph::BlockValue& shard = values[id.index];
    Extents key = logical(shard.extents);
    if (auto it = boxes.find(key); it != boxes.end()) {
      it->second.insert(shard.tile, position, id);
    } else {
      boxes.emplace(std::move(key), Owners::of(shard.tile, position, id));
    }
  }
  regions_.reserve(boxes.size());
  for (auto& [key, owners] : boxes) regions_.emplace_back(key, std::make_shared<const Owners>(std::move(owners)));

  axis_ = sort_axis(regions_);
  if (!axis_) return;
  const std::size_t a = *axis_;
  // compute's partition_point needs ascending starts. A stable sort also keeps the map's box order
  // among regions with the same start.
  std::ranges::stable_sort(regions_, {}, [a](const Region& region) { return region.first[a].start; });
  ends_.reserve(regions_.size());
  std::uint32_t end = 0;
  for (const Region& region : regions_) {
    // Sorting by start does not order the ends, so a running maximum is stored to give upper_bound
    // an ascending list. Boxes [0, 10), [2, 4), [5, 6) store 10, 10, 10, which keeps the first box
    // reachable for a query starting at 7.
    end = std::max(end, region.first[a].logical_end);
    ends_.push_back(end);
  }
}

std::vector<CopyRegions::Region> CopyRegions::compute(const Extents& key) const {
  std::size_t lo = 0;
  std::size_t hi = regions_.size();
  if (axis_) {
    const std::size_t a = *axis_;
    if (a >= key.size()) return {};
    // With regions [0, 4), [4, 8), [8, 12) and a query of [5, 9), the stored ends 4, 8, 12 give lo
    // = 1, and the starts below 9 give hi = 3, so the last two regions are examined.
    const ShardExtent& q = key[a];
    // Regions before `lo` all end at or before the view starts; regions from
    // `hi` on all start at or after the view ends.
    lo = static_cast<std::size_t>(std::ranges::upper_bound(ends_, q.start) - ends_.begin());
    hi = static_cast<std::size_t>(
        std::ranges::partition_point(regions_,
                                     [&](const Region& region) { return region.first[a].start < q.logical_end; }) -
        regions_.begin());
    // Empty boxes can put lo past hi: a single region [4, 4) queried with [4, 4) gives lo = 1 and
    // hi = 0.
    lo = std::min(lo, hi);
  }
  std::map<Extents, std::shared_ptr<const Owners>> found;
  for (std::size_t i = lo; i < hi; ++i) {
    const auto& [box, owners] = regions_[i];
    if (box.size() != key.size()) continue;
    auto piece = mapping::intersect_extents(box, key);
    if (!piece) continue;
    // Overlapping regions can be cut to the same piece: [0, 8) and [0, 12) both give [0, 4) for a
    // query of [0, 4). Their owners are then united, so the piece is listed once.
    const auto [it, added] = found.try_emplace(std::move(*piece), owners);
    if (added) continue;
    // The owners may be shared with a region or another view: merge into a copy.
    auto merged = std::make_shared<Owners>(*it->second);
    merged->merge(*owners);
    it->second = std::move(merged);
  }
  return {std::make_move_iterator(found.begin()), std::make_move_iterator(found.end())};
}

std::vector<OwnedPiece> CopyRegions::intersections(std::span<const ShardExtent> view, std::uint16_t tile) {
  Extents key = logical(view);
  auto it = memo_.find(key);
  if (it == memo_.end()) {
    auto pieces = compute(key);
    // Regions do not change after construction, so a stored result stays valid. An empty result is
    // stored as well.
    it = memo_.emplace(std::move(key), std::move(pieces)).first;
  }
  std::vector<OwnedPiece> out;
  out.reserve(it->second.size());
  for (const auto& [box, owners] : it->second) out.push_back(OwnedPiece{box, owners->owner_for(tile)});
  return out;
}

}  // namespace zur_codegen::low::expand::ownership
