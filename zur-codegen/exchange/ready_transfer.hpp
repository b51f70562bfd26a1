// The greedy scheduler's record of one ready transfer, ordered so that the
// greatest record is the one to place next: earliest estimated start, then
// most remaining load on its resources, most receivers, most cycles, lowest
// source tile and lowest index. The index makes the order total.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::exchange {

struct ReadyTransfer {
  // Sum of the current loads of the transfer's resources.
  std::uint64_t pressure = 0;
  std::size_t transfer = 0;
  // Estimated earliest start; refreshed when the record reaches the top.
  std::uint32_t start = 0;
  std::uint32_t cycles = 0;
  // Destination entries.
  std::uint16_t receivers = 0;
  std::uint16_t source = 0;

  friend bool operator==(const ReadyTransfer&, const ReadyTransfer&) = default;
  // Greater is placed first.
  friend std::strong_ordering operator<=>(const ReadyTransfer& a, const ReadyTransfer& b) {
    if (auto c = b.start <=> a.start; c != 0) return c;
    if (auto c = a.pressure <=> b.pressure; c != 0) return c;
    if (auto c = a.receivers <=> b.receivers; c != 0) return c;
    if (auto c = a.cycles <=> b.cycles; c != 0) return c;
    if (auto c = b.source <=> a.source; c != 0) return c;
    return b.transfer <=> a.transfer;
  }
  // The same order, written out for the heaps, which compare far more often
  // than anything else in the scheduler.
  friend bool operator<(const ReadyTransfer& a, const ReadyTransfer& b) {
    if (a.start != b.start) return a.start > b.start;
    if (a.pressure != b.pressure) return a.pressure < b.pressure;
    if (a.receivers != b.receivers) return a.receivers < b.receivers;
    if (a.cycles != b.cycles) return a.cycles < b.cycles;
    if (a.source != b.source) return a.source > b.source;
    return a.transfer > b.transfer;
  }
};

void write_debug(zur_common::DebugWriter& w, const ReadyTransfer& ready);

}  // namespace zur_codegen::exchange
