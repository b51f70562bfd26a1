#include "zur-codegen/exchange/replay/balance_stream_chunks.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <queue>
#include <tuple>
#include <utility>

#include "zur-codegen/exchange/scheduling_problem.hpp"
#include "zur-common/checked.hpp"
#include "zur-common/error.hpp"

namespace zur_codegen::exchange::replay {

namespace {

// Slot 2t is tile t's sending side, 2t + 1 its receiving side; a transfer
// names each of its slots once.
std::vector<std::size_t> endpoint_slots_of(const PendingTransfer& t) {
  std::vector<std::size_t> slots = {2 * std::size_t{t.source_tile}};
  if (t.paired_partner) slots.push_back(2 * std::size_t{*t.paired_partner});
  for (const TransferDestination& d : t.destinations) slots.push_back(2 * std::size_t{d.tile} + 1);
  std::sort(slots.begin(), slots.end());
  slots.erase(std::unique(slots.begin(), slots.end()), slots.end());
  return slots;
}

// The members of one stream that fall into one chunk.
struct ChunkItem {
  std::vector<std::size_t> members;  // by rank
  std::vector<std::size_t> slots;    // those of the first member
  std::uint64_t group = 0;
  std::uint64_t cycles = 0;
};

struct SlotState {
  std::uint64_t busy_until = 0;
  std::uint64_t remaining = 0;
};

// Smaller goes first: earlier free slots, then the heavier remaining load,
// then the stream, then the item's place.
struct ChunkKey {
  std::uint64_t busy_until = 0;
  std::uint64_t heaviest = 0;
  std::uint64_t group = 0;
  std::size_t item = 0;

  friend bool operator==(const ChunkKey&, const ChunkKey&) = default;
  friend bool operator<(const ChunkKey& a, const ChunkKey& b) {
    return std::tie(a.busy_until, b.heaviest, a.group, a.item) < std::tie(b.busy_until, a.heaviest, b.group, b.item);
  }
  friend bool operator>(const ChunkKey& a, const ChunkKey& b) { return b < a; }
};

ChunkKey chunk_key_of(const ChunkItem& item, std::size_t place, const std::vector<SlotState>& slots) {
  ChunkKey key{0, 0, item.group, place};
  for (std::size_t s : item.slots) {
    key.busy_until = std::max(key.busy_until, slots[s].busy_until);
    key.heaviest = std::max(key.heaviest, slots[s].remaining);
  }
  return key;
}

}  // namespace

std::vector<StreamRecord> balance_stream_chunks(std::span<const PendingTransfer> transfers,
                                                std::vector<StreamRecord> records) {
  ZUR_ASSERT(records.size() == transfers.size(), "one stream record per transfer");
  std::size_t slot_count = 0;
  std::vector<std::vector<std::size_t>> slots_of(transfers.size());
  for (std::size_t k = 0; k < transfers.size(); ++k) {
    slots_of[k] = endpoint_slots_of(transfers[k]);
    slot_count = std::max(slot_count, slots_of[k].back() + 1);
  }
  std::vector<SlotState> slots(slot_count);
  for (std::size_t k = 0; k < transfers.size(); ++k) {
    for (std::size_t s : slots_of[k]) {
      slots[s].remaining = zur_common::saturating_add<std::uint64_t>(slots[s].remaining, transfer_cycles(transfers[k]));
    }
  }

  // (chunk, stream) to its members in index order; ranks then order them.
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::vector<std::size_t>> by_chunk;
  for (std::size_t k = 0; k < records.size(); ++k) by_chunk[{records[k].chunk, records[k].group_order}].push_back(k);

  auto next = by_chunk.begin();
  while (next != by_chunk.end()) {
    const std::uint64_t chunk = next->first.first;
    std::vector<ChunkItem> items;
    for (; next != by_chunk.end() && next->first.first == chunk; ++next) {
      ChunkItem item{next->second, {}, next->first.second, 0};
      std::sort(item.members.begin(), item.members.end(),
                [&](std::size_t a, std::size_t b) { return records[a].rank < records[b].rank; });
      item.slots = slots_of[item.members.front()];
      for (std::size_t k : item.members) {
        item.cycles = zur_common::saturating_add<std::uint64_t>(item.cycles, transfer_cycles(transfers[k]));
      }
      items.push_back(std::move(item));
    }

    // Keys only grow as items are taken (slots get busier, loads fall), so
    // an entry is refreshed only when it reaches the top.
    std::priority_queue<ChunkKey, std::vector<ChunkKey>, std::greater<>> queue;
    for (std::size_t i = 0; i < items.size(); ++i) queue.push(chunk_key_of(items[i], i, slots));
    std::uint64_t balance_rank = 0;
    while (!queue.empty()) {
      const ChunkKey popped = queue.top();
      queue.pop();
      const ChunkItem& item = items[popped.item];
      const ChunkKey current = chunk_key_of(item, popped.item, slots);
      if (current != popped) {
        queue.push(current);
        continue;
      }
      for (std::size_t k : item.members) {
        records[k].group_words = 0;
        records[k].group_order = balance_rank;
      }
      for (std::size_t s : item.slots) {
        slots[s].busy_until = zur_common::saturating_add(popped.busy_until, item.cycles);
        slots[s].remaining = zur_common::saturating_sub(slots[s].remaining, item.cycles);
      }
      ++balance_rank;
    }
  }
  return records;
}

}  // namespace zur_codegen::exchange::replay
