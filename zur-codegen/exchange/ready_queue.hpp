// The greedy scheduler's ready records as one max-queue, kept as a small heap
// per sending tile under a heap of those tiles ordered by their best record.
// A phase that exchanges between many tiles has hundreds of thousands of
// ready records whose keys go stale at the top one after another; sinking a
// record through its tile's heap and then the tile through the tile heap
// touches a few kilobytes instead of a heap of many megabytes; the tile heap
// holds a copy of each tile's best record, so that ordering tiles reads no
// bucket. Which record
// is on top depends only on the set of records held, never on how they are
// laid out, so the queue answers exactly as one flat heap would.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "zur-codegen/exchange/ready_transfer.hpp"

namespace zur_codegen::exchange {

class ReadyQueue {
 public:
  explicit ReadyQueue(std::uint16_t tile_count);

  bool empty() const { return tiles_.empty(); }
  std::size_t size() const { return size_; }
  // The greatest record; the queue must not be empty.
  const ReadyTransfer& top() const { return tiles_.front(); }

  void push(const ReadyTransfer& record);
  // Replaces the greatest record by one of the same source tile.
  void replace_top(const ReadyTransfer& record);
  void pop_top();
  // Replaces every record by `f(record)`, which keeps its source tile.
  template <class F>
  void rekey_all(F&& f) {
    for (std::vector<ReadyTransfer>& bucket : buckets_) {
      for (ReadyTransfer& record : bucket) record = f(record);
    }
    rebuild();
  }
  // Replaces every record of `tile`'s bucket by `f(record)`, which keeps its
  // source tile; the other tiles' records stay as they are.
  template <class F>
  void rekey_tile(std::uint16_t tile, F&& f) {
    std::vector<ReadyTransfer>& bucket = buckets_[tile];
    if (bucket.empty()) return;
    for (ReadyTransfer& record : bucket) record = f(record);
    rebuild_tile(tile);
  }

 private:
  void rebuild();
  void rebuild_tile(std::uint16_t tile);
  void tile_up(std::size_t position);
  void tile_down(std::size_t position);
  // Restores the tile heap after `tile`'s best record changed, entering or
  // leaving it as its bucket fills or empties.
  void tile_changed(std::uint16_t tile);

  // Per source tile, a max-heap of its records.
  std::vector<std::vector<ReadyTransfer>> buckets_;
  // Max-heap of the best record of every tile with records.
  std::vector<ReadyTransfer> tiles_;
  // Per tile, its position in `tiles_`; kAbsent when its bucket is empty.
  std::vector<std::size_t> position_;
  std::size_t size_ = 0;
};

}  // namespace zur_codegen::exchange
