#include "zur-codegen/exchange/ready_queue.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "zur-common/error.hpp"

namespace zur_codegen::exchange {

namespace {

constexpr std::size_t kAbsent = std::numeric_limits<std::size_t>::max();

// Lets the top record sink to its place after it was replaced. A replaced
// record mostly belongs near the bottom (its keys only got worse), so the
// hole goes all the way down along the greater children first, one
// comparison a level, and the record climbs back the few levels it must.
void sink_top_record(std::vector<ReadyTransfer>& heap) {
  const std::size_t n = heap.size();
  if (n < 2) return;
  const ReadyTransfer record = heap[0];
  std::size_t hole = 0;
  while (true) {
    const std::size_t left = 2 * hole + 1;
    if (left >= n) break;
    const std::size_t greater = left + 1 < n && heap[left] < heap[left + 1] ? left + 1 : left;
    heap[hole] = heap[greater];
    hole = greater;
  }
  while (hole > 0) {
    const std::size_t parent = (hole - 1) / 2;
    if (!(heap[parent] < record)) break;
    heap[hole] = heap[parent];
    hole = parent;
  }
  heap[hole] = record;
}

// Puts a tile's record `best` at `position` or above it, never above `floor`,
// moving the lower-ranked parents down and keeping every tile's position.
void climb_tile(std::vector<ReadyTransfer>& tiles, std::vector<std::size_t>& positions, std::size_t position,
                std::size_t floor, const ReadyTransfer& best) {
  while (position > floor) {
    const std::size_t parent = (position - 1) / 2;
    if (!(tiles[parent] < best)) break;
    tiles[position] = tiles[parent];
    positions[tiles[position].source] = position;
    position = parent;
  }
  tiles[position] = best;
  positions[best.source] = position;
}

}  // namespace

ReadyQueue::ReadyQueue(std::uint16_t tile_count) : buckets_(tile_count), position_(tile_count, kAbsent) {}

void ReadyQueue::tile_up(std::size_t position) {
  const ReadyTransfer best = tiles_[position];
  climb_tile(tiles_, position_, position, 0, best);
}

void ReadyQueue::tile_down(std::size_t position) {
  // As `sink_top_record`: the hole goes down to a leaf, the record climbs
  // back, never above where it started. A tile whose refreshed record still
  // leads, as the next stale record of the top tile often does, stays.
  const ReadyTransfer best = tiles_[position];
  const std::size_t from = position;
  const std::size_t n = tiles_.size();
  const std::size_t first_child = 2 * position + 1;
  if (first_child >= n) return;
  const std::size_t greater_child =
      first_child + 1 < n && tiles_[first_child] < tiles_[first_child + 1] ? first_child + 1 : first_child;
  if (!(best < tiles_[greater_child])) return;
  while (true) {
    const std::size_t left = 2 * position + 1;
    if (left >= n) break;
    const std::size_t larger = left + 1 < n && tiles_[left] < tiles_[left + 1] ? left + 1 : left;
    tiles_[position] = tiles_[larger];
    position_[tiles_[position].source] = position;
    position = larger;
  }
  climb_tile(tiles_, position_, position, from, best);
}

void ReadyQueue::tile_changed(std::uint16_t tile) {
  const std::size_t position = position_[tile];
  if (buckets_[tile].empty()) {
    if (position == kAbsent) return;
    position_[tile] = kAbsent;
    const ReadyTransfer last = tiles_.back();
    tiles_.pop_back();
    if (last.source == tile) return;
    tiles_[position] = last;
    position_[last.source] = position;
    tile_up(position);
    tile_down(position_[last.source]);
    return;
  }
  if (position == kAbsent) {
    tiles_.push_back(buckets_[tile].front());
    tile_up(tiles_.size() - 1);
    return;
  }
  tiles_[position] = buckets_[tile].front();
  tile_up(position);
  tile_down(position_[tile]);
}

void ReadyQueue::push(const ReadyTransfer& record) {
  ZUR_ASSERT(record.source < buckets_.size(), "ready record's source inside the phase");
  std::vector<ReadyTransfer>& bucket = buckets_[record.source];
  const bool new_best = bucket.empty() || bucket.front() < record;
  bucket.push_back(record);
  std::push_heap(bucket.begin(), bucket.end());
  ++size_;
  if (new_best) tile_changed(record.source);
}

void ReadyQueue::replace_top(const ReadyTransfer& record) {
  const std::uint16_t tile = tiles_.front().source;
  ZUR_ASSERT(record.source == tile, "a replacing record keeps its source tile");
  std::vector<ReadyTransfer>& bucket = buckets_[tile];
  bucket.front() = record;
  sink_top_record(bucket);
  tiles_.front() = bucket.front();
  tile_down(0);
}

void ReadyQueue::pop_top() {
  const std::uint16_t tile = tiles_.front().source;
  std::vector<ReadyTransfer>& bucket = buckets_[tile];
  std::pop_heap(bucket.begin(), bucket.end());
  bucket.pop_back();
  --size_;
  tile_changed(tile);
}

void ReadyQueue::rebuild_tile(std::uint16_t tile) {
  std::make_heap(buckets_[tile].begin(), buckets_[tile].end());
  tile_changed(tile);
}

void ReadyQueue::rebuild() {
  tiles_.clear();
  for (std::size_t tile = 0; tile < buckets_.size(); ++tile) {
    std::vector<ReadyTransfer>& bucket = buckets_[tile];
    position_[tile] = kAbsent;
    if (bucket.empty()) continue;
    std::make_heap(bucket.begin(), bucket.end());
    tiles_.push_back(bucket.front());
  }
  std::make_heap(tiles_.begin(), tiles_.end());
  for (std::size_t position = 0; position < tiles_.size(); ++position) position_[tiles_[position].source] = position;
}

}  // namespace zur_codegen::exchange
