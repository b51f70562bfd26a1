// The greedy scheduler's ready queue against a plain sorted set of the same
// records: after every push, replacement of the top (by a worse or a better
// record of the same source tile), removal of the top, re-keying of all
// records and re-keying of one tile's records, the queue's top and size are
// the set's greatest record and size.
#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <random>
#include <set>
#include <utility>

#include "zur-codegen/exchange/ready_queue.hpp"

namespace {

using zur_codegen::exchange::ReadyQueue;
using zur_codegen::exchange::ReadyTransfer;

TEST(ExchangeReadyQueue, TopIsAlwaysTheGreatestRecordHeld) {
  constexpr std::uint16_t kTiles = 9;
  std::mt19937 rng(7);
  const auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
  ReadyQueue queue(kTiles);
  std::set<ReadyTransfer> held;
  std::size_t next = 0;
  // Few distinct keys, so that records tie on everything but their index.
  const auto record = [&](std::uint16_t source, std::size_t transfer) {
    return ReadyTransfer{pick(4), transfer, pick(6), 8 * (1 + pick(2)), 1, source};
  };
  for (int step = 0; step < 20000; ++step) {
    const std::uint32_t action = held.empty() ? 0 : pick(11);
    if (action < 4) {
      const ReadyTransfer r = record(static_cast<std::uint16_t>(pick(kTiles)), next++);
      queue.push(r);
      held.insert(r);
    } else if (action < 7) {
      // The top's keys change, as a refresh or a group's next member does.
      const ReadyTransfer top = *held.rbegin();
      const ReadyTransfer replacement = record(top.source, pick(2) == 0 ? top.transfer : next++);
      held.erase(top);
      held.insert(replacement);
      queue.replace_top(replacement);
    } else if (action < 9) {
      held.erase(std::prev(held.end()));
      queue.pop_top();
    } else if (action < 10) {
      const auto tile = static_cast<std::uint16_t>(pick(kTiles));
      const auto rekey = [&](ReadyTransfer r) {
        r.pressure = (r.pressure * 5 + r.transfer) % 7;
        return r;
      };
      queue.rekey_tile(tile, rekey);
      std::set<ReadyTransfer> rekeyed;
      for (const ReadyTransfer& r : held) rekeyed.insert(r.source == tile ? rekey(r) : r);
      held = std::move(rekeyed);
    } else {
      std::set<ReadyTransfer> rekeyed;
      queue.rekey_all([&](const ReadyTransfer& r) {
        ReadyTransfer changed = r;
        changed.start = static_cast<std::uint32_t>((r.start * 7 + r.transfer) % 11);
        return changed;
      });
      for (ReadyTransfer r : held) {
        r.start = static_cast<std::uint32_t>((r.start * 7 + r.transfer) % 11);
        rekeyed.insert(r);
      }
      held = std::move(rekeyed);
    }
    ASSERT_EQ(queue.size(), held.size()) << "step " << step;
    ASSERT_EQ(queue.empty(), held.empty()) << "step " << step;
    if (!held.empty()) {
      ASSERT_EQ(queue.top(), *held.rbegin()) << "step " << step;
    }
  }
}

}  // namespace
