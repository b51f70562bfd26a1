// The device side of the host link: host barriers and the session barrier
// take the host's acknowledgements (register 0x3030), and barrier B of a host
// phase checks the exchange requests against the tiles that sent packets.
// All of it runs on the thread that resolves barriers, in tile order.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>

#include "zur-driver/device.hpp"
#include "zur-sim/device/host_link/host_link.hpp"
#include "zur-sim/device/simulated_device.hpp"

namespace zur_sim::device {
namespace {

using zur_driver::REG_HSP_ACK;
using zur_driver::REG_HSP_MARK;
using zur_driver::TileException;

// Only the low 16 bits of the HSP registers count.
constexpr std::uint32_t kHspBits = 0xFFFF;
// Host barriers: code 7 (a host transfer) and 15 (with exchange requests);
// code 3 marks an exchange barrier, which never shares a barrier with them.
constexpr std::uint32_t kHostTransferCode = 7;
constexpr std::uint32_t kHostRequestCode = 15;
constexpr std::uint32_t kExchangeCode = 3;
// The session barrier needs the session start's mark.
constexpr std::uint32_t kSessionMark = 1;

bool host_code(std::uint32_t code) { return code == kHostTransferCode || code == kHostRequestCode; }

// The sync word a waiting tile stands behind.
std::uint32_t sync_address(const Tile& tile) { return tile.supervisor().program_counter - 4; }

}  // namespace

void SimulatedDevice::take_host_acknowledgement(std::uint32_t value) {
  auto& ack = registers_[REG_HSP_ACK / 4];
  if (value == 0) {
    violation("host cleared the acknowledgement register");
    return;
  }
  if (value != 1) {
    violation(fmt::format("acknowledgement register written {}", value));
    ack = value;
    return;
  }
  if ((ack & kHspBits) != 0) {
    violation("acknowledgement written while one is pending");
    return;
  }
  // It stays pending until a host barrier or the session barrier takes it.
  ack = 1;
  run_tiles();
}

void SimulatedDevice::take_acknowledgement_when_done() {
  const bool all_done = std::ranges::all_of(
      loaded_tiles_, [&](std::uint32_t t) { return tile_state(static_cast<std::uint16_t>(t)).run == TileRun::Done; });
  auto& ack = registers_[REG_HSP_ACK / 4];
  if (all_done && (ack & kHspBits) == 1) ack = 0;
}

bool SimulatedDevice::release_session_barrier() {
  bool any = false;
  std::uint64_t release = 0;
  for (std::uint32_t index : loaded_tiles_) {
    const Tile& tile = tile_state(static_cast<std::uint16_t>(index));
    if (tile.run == TileRun::SessionBarrier) {
      any = true;
      release = std::max(release, tile.arrival_cycle);
    } else if (tile.run != TileRun::Done) {
      return false;
    }
  }
  auto& ack = registers_[REG_HSP_ACK / 4];
  if (!any || (registers_[REG_HSP_MARK / 4] & kHspBits) != kSessionMark || (ack & kHspBits) != 1) return false;
  ack = 0;
  for (std::uint32_t index : loaded_tiles_) {
    Tile& tile = tile_state(static_cast<std::uint16_t>(index));
    if (tile.run != TileRun::SessionBarrier) continue;
    tile.cycles = release + kBarrierReleaseCycles;
    tile.run = TileRun::Runnable;
    tile.instructions_since_barrier = 0;
  }
  time_.reach(release + kBarrierReleaseCycles);
  return true;
}

bool SimulatedDevice::admit_host_barrier(std::uint64_t earliest) {
  bool host = false, exchange = false, barrier_b = false;
  for (std::uint32_t index : loaded_tiles_) {
    const Tile& tile = tile_state(static_cast<std::uint16_t>(index));
    if (tile.barriers_passed != earliest) continue;
    host = host || host_code(tile.barrier_code);
    exchange = exchange || tile.barrier_code == kExchangeCode;
    barrier_b = barrier_b || (tile.host.in_program && tile.host.past_barrier_a);
  }
  if (!host) return true;
  if (exchange) {
    for (std::uint32_t index : loaded_tiles_) {
      Tile& tile = tile_state(static_cast<std::uint16_t>(index));
      if (tile.barriers_passed != earliest || tile.barrier_code != kExchangeCode) continue;
      raise_tile_fault(tile, static_cast<std::uint16_t>(index), TileException::InvalidInstruction, sync_address(tile),
                       "exchange barrier meets a host barrier");
    }
    collect_tile_events();
    return false;
  }
  auto& ack = registers_[REG_HSP_ACK / 4];
  if ((ack & kHspBits) != 1) return false;
  if (barrier_b && !host_requests_match(earliest)) {
    collect_tile_events();
    return false;
  }
  ack = 0;
  for (std::uint32_t index : loaded_tiles_) {
    Tile& tile = tile_state(static_cast<std::uint16_t>(index));
    if (tile.barriers_passed != earliest || !tile.host.in_program) continue;
    if (!tile.host.past_barrier_a) {
      tile.host.past_barrier_a = true;
      tile.host.request_expected = tile.barrier_code == kHostRequestCode;
    }
  }
  return true;
}

// Every column's request mask must name exactly the tiles of the column that
// sent packets in the phase; a mismatch stops the column's request tile (or,
// when that tile is not loaded, the column's first sender).
bool SimulatedDevice::host_requests_match(std::uint64_t earliest) {
  using Mask = std::array<std::uint32_t, 2>;
  std::map<std::uint16_t, Mask> expected, actual;
  std::map<std::uint16_t, std::uint16_t> first_sender;
  for (std::uint32_t index : loaded_tiles_) {
    const auto t = static_cast<std::uint16_t>(index);
    const Tile& tile = tile_state(t);
    if (tile.barriers_passed != earliest || !tile.host.in_program) continue;
    if (tile.host.sent_packets) {
      const auto column = host_link::request_tile(t);
      const auto bit = host_link::request_bit(t);
      expected[column][bit.word] |= 1u << bit.bit;
      first_sender.try_emplace(column, t);
    }
    if (tile.host.request_mask) actual[t] = *tile.host.request_mask;
  }
  std::map<std::uint16_t, bool> columns;
  for (const auto& [c, m] : expected) columns[c] = true;
  for (const auto& [c, m] : actual) columns[c] = true;
  bool match = true;
  for (const auto& [column, unused] : columns) {
    const Mask want = expected.contains(column) ? expected[column] : Mask{};
    const Mask got = actual.contains(column) ? actual[column] : Mask{};
    if (want == got) continue;
    match = false;
    const std::uint16_t culprit = loaded_tiles_.contains(column) ? column : first_sender[column];
    Tile& tile = tile_state(culprit);
    raise_tile_fault(tile, culprit, TileException::InvalidInstruction, sync_address(tile),
                     fmt::format("exchange request mask [0x{:x}, 0x{:x}] of column {} does not name its senders "
                                 "[0x{:x}, 0x{:x}]",
                                 got[0], got[1], column, want[0], want[1]));
  }
  return match;
}

}  // namespace zur_sim::device
