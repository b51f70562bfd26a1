// The state of one simulated tile: its debug block with the seven contexts,
// its sparse SRAM, its cycle counter and where its supervisor stands in the
// device's supersteps. A tile task touches only its own `Tile`, so the tiles of
// a superstep run in parallel without locks.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zur-common/debug.hpp"
#include "zur-driver/tile_exception.hpp"
#include "zur-sim/device/host_link/tile_host_link.hpp"
#include "zur-sim/device/tile_memory.hpp"

namespace zur_sim::device {

// The debug-visible state of one tile context. Every register starts at 0.
struct TileContext {
  std::uint32_t state = 0;  // 0 inactive, 1 running (or waiting), 2 stopped, 3 stopped at the completion label
  std::uint32_t program_counter = 0;
  std::uint32_t status = 0;  // bits 4-7: the exception
  std::array<std::uint32_t, 16> m{};
  bool unstoppable = false;  // ignores stop requests
  // The state a release returns to: the state the context had before a stop
  // request, or running after an exception or a checkpoint.
  std::uint32_t resume_state = 1;
};

// The words of a tile's debug block and the execution handshake.
struct TileDebug {
  std::array<TileContext, 7> contexts{};
  std::uint32_t stop_requests = 0;
  std::uint32_t instruction = 0;
  std::uint32_t instruction_context = 0;
  std::uint32_t data = 0;
  std::uint32_t instruction_status = 0;
  // Words 10 and 11: set by tests of the scripted tier, and mirrored from the
  // exchange control registers 0xA2 and 0xA8 when tile code writes them.
  std::uint32_t exchange[2]{};
  std::uint32_t receive_error = 0;
  // Execution handshake: 0 idle, 1 command written, 2 context written.
  int armed = 0;
};

// Where a tile's supervisor stands between supersteps.
enum class TileRun : std::uint8_t {
  Idle,            // not started: no image, or the scripted tier
  Runnable,        // executes in the next superstep (while its context 0 runs)
  InitialBarrier,  // the start routine waits for every tile and the initial mark
  Barrier,         // waits at a sync
  Parked,          // ran away; stays running and executes no more
  Stopped,         // stopped by an exception or a checkpoint until released
  Done,            // completed
  // The host link (host_link/): the session barrier before the first host
  // phase, and a local sync 0 whose host transfers never arrive.
  SessionBarrier,
  HostWait,
};

// One fault a tile raised: its supervisor stopped with `exception` at `program_counter`.
struct TileFault {
  std::uint16_t tile = 0;
  zur_driver::TileException exception = zur_driver::TileException::None;
  std::uint32_t program_counter = 0;
  std::string reason;

  bool operator==(const TileFault&) const = default;
};

void write_debug(zur_common::DebugWriter& w, const TileFault& f);

struct Tile {
  // A tile with SRAM of its own, or with the given memory (a device's share).
  Tile() = default;
  explicit Tile(TileMemory sram) : memory(std::move(sram)) {}

  TileDebug debug;
  TileMemory memory;
  std::uint64_t cycles = 0;
  TileRun run = TileRun::Idle;
  // Barriers this tile passed (skipped ones included) and those it may still skip.
  std::uint64_t barriers_passed = 0;
  std::uint32_t barriers_to_skip = 0;
  // The cycle at which it arrived at the barrier it waits for.
  std::uint64_t arrival_cycle = 0;
  // The code of the sync it waits at: code 3 starts an exchange phase, codes
  // 7 and 15 are host barriers.
  std::uint8_t barrier_code = 0;
  // Instructions since the last barrier, for the runaway park.
  std::uint64_t instructions_since_barrier = 0;
  // Exchange control registers 0xA0..0xA8.
  std::array<std::uint32_t, 9> exchange_csr{};
  // Faults raised in the current superstep, collected by the device in tile order.
  std::vector<TileFault> new_faults;
  // Set when the tile was parked in the current superstep.
  bool newly_parked = false;
  // Its host programs and their packets.
  host_link::TileHostLink host;

  TileContext& supervisor() { return debug.contexts[0]; }
  const TileContext& supervisor() const { return debug.contexts[0]; }
  // Back to the state of a fresh device.
  void clear();
};

}  // namespace zur_sim::device
