// The executing tier's supersteps: every runnable tile runs on the oneTBB pool
// until it blocks, touching only its own tile; then, on the calling thread,
// faults and parks are collected in tile order and barriers resolved, and this
// repeats until the device is quiescent. All of it happens inside the register
// write or request that unblocked the device, so results, cycle counters and
// faults never depend on the thread count.
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>

#include "zur-common/log.hpp"
#include "zur-driver/device.hpp"
#include "zur-sim/device/host_link/host_link.hpp"
#include "zur-sim/device/simulated_device.hpp"
#include "zur-sim/device/tile_execution.hpp"

namespace zur_sim::device {
namespace {

using zur_common::log::field;

constexpr const char* kTarget = "zur_sim::device";
// Every tile starts at its boot jump.
constexpr std::uint32_t kBootJump = zur_package::RUNTIME_ENTRY_STUB.start;

void run_all(std::vector<std::pair<std::uint16_t, Tile*>>& runnable, const ExecutionSettings& settings) {
  tbb::parallel_for(std::size_t{0}, runnable.size(),
                    [&](std::size_t i) { run_tile(*runnable[i].second, runnable[i].first, settings); });
}

}  // namespace

void SimulatedDevice::clear_tiles() {
  for (auto& tile : tiles_) {
    if (tile) tile->clear();
  }
  faults_.clear();
  exchange_violations_.clear();
}

void SimulatedDevice::start_tiles() {
  for (const WordFlip& flip : options_.flips) {
    Tile& tile = tile_state(flip.tile);
    tile.memory.store32(flip.address, *tile.memory.load32(flip.address) ^ flip.mask);
  }
  for (std::uint32_t index : loaded_tiles_) {
    Tile& tile = tile_state(static_cast<std::uint16_t>(index));
    tile.debug.contexts = {};
    TileContext& supervisor = tile.supervisor();
    supervisor.state = 1;
    supervisor.program_counter = kBootJump;
    tile.cycles = 0;
    tile.run = TileRun::Runnable;
    tile.barriers_passed = 0;
    tile.barriers_to_skip = 0;
    tile.instructions_since_barrier = 0;
    tile.barrier_code = 0;
    tile.host = host_link::TileHostLink{};
  }
}

void SimulatedDevice::run_tiles() {
  host_link::HostSpace host_space;
  for (std::uint32_t id : attach_order_) {
    const HostBufferRange& range = buffers_.at(id);
    host_space.ranges.push_back({range.address, range.size});
  }
  const ExecutionSettings settings{options_.completion_label, runaway_limit_, &host_space};
  std::optional<tbb::task_arena> arena;
  if (options_.threads) arena.emplace(static_cast<int>(*options_.threads));
  while (true) {
    std::vector<std::pair<std::uint16_t, Tile*>> runnable;
    for (std::uint32_t index : loaded_tiles_) {
      Tile& tile = tile_state(static_cast<std::uint16_t>(index));
      if (tile_can_run(tile)) runnable.emplace_back(static_cast<std::uint16_t>(index), &tile);
    }
    if (arena) {
      arena->execute([&] { run_all(runnable, settings); });
    } else {
      run_all(runnable, settings);
    }
    collect_tile_events();
    if (!release_barrier() && runnable.empty()) return;
  }
}

// A code-3 barrier starts an exchange phase of the tiles it releases; the
// fabric runs it to every tile's Return on the calling thread, in tile order.
void SimulatedDevice::run_exchange_phase(std::span<const fabric::PhaseTile> tiles) {
  if (tiles.empty()) return;
  std::vector<fabric::Violation> found = fabric::run_exchange_phase(
      tiles, options_.fabric_reference ? fabric::FabricChoice::Reference : fabric::FabricChoice::Fast);
  exchange_violations_.insert(exchange_violations_.end(), found.begin(), found.end());
}

std::vector<fabric::Violation> SimulatedDevice::exchange_violations() const {
  std::lock_guard lock(mutex_);
  return exchange_violations_;
}

void SimulatedDevice::collect_tile_events() {
  for (std::uint32_t index : loaded_tiles_) {
    Tile& tile = tile_state(static_cast<std::uint16_t>(index));
    for (TileFault& fault : tile.new_faults) {
      ZUR_LOG(Error, kTarget, "tile fault", field("tile", fault.tile), field("exception", fault.exception),
              field("program_counter", fault.program_counter), field("reason", fault.reason));
      faults_.push_back(std::move(fault));
    }
    tile.new_faults.clear();
    if (tile.newly_parked) {
      ZUR_LOG(Error, kTarget, "tile parked after running away", field("tile", index),
              field("program_counter", tile.supervisor().program_counter),
              field("instructions", tile.instructions_since_barrier));
      tile.newly_parked = false;
    }
    if (tile.host.newly_read_following_blocks) {
      ZUR_LOG(Warn, kTarget, "host run reads the following control blocks 12 bytes apart", field("tile", index));
      tile.host.newly_read_following_blocks = false;
    }
  }
}

// Releases the next barrier once every started tile waits: the initial barrier
// when the host mark also equals the number of batches loaded, else the
// earliest sync barrier (tiles that skipped it wait at a later one already).
bool SimulatedDevice::release_barrier() {
  if (loaded_tiles_.empty()) return false;
  bool all_initial = true, all_waiting = true;
  std::uint64_t earliest = UINT64_MAX;
  for (std::uint32_t index : loaded_tiles_) {
    const Tile& tile = tile_state(static_cast<std::uint16_t>(index));
    all_initial = all_initial && tile.run == TileRun::InitialBarrier;
    all_waiting = all_waiting && tile.run == TileRun::Barrier;
    if (tile.run == TileRun::Barrier) earliest = std::min(earliest, tile.barriers_passed);
  }
  if (release_session_barrier()) return true;
  auto& mark = registers_[zur_driver::REG_HSP_MARK / 4];
  if (all_initial) {
    if ((mark & 0xFFFF) != batches_taken_) return false;
    std::uint64_t release = 0;
    for (std::uint32_t index : loaded_tiles_) release = std::max(release, tile_state(static_cast<std::uint16_t>(index)).arrival_cycle);
    for (std::uint32_t index : loaded_tiles_) {
      Tile& tile = tile_state(static_cast<std::uint16_t>(index));
      tile.cycles = release + kBarrierReleaseCycles;
      tile.run = TileRun::Runnable;
      tile.instructions_since_barrier = 0;
    }
    initial_mark_ = mark;
    phase_ = Phase::Running;
    mark = 0;
    return true;
  }
  if (!all_waiting || !admit_host_barrier(earliest)) return false;
  std::uint64_t release = 0;
  for (std::uint32_t index : loaded_tiles_) {
    const Tile& tile = tile_state(static_cast<std::uint16_t>(index));
    if (tile.barriers_passed == earliest) release = std::max(release, tile.arrival_cycle);
  }
  std::vector<fabric::PhaseTile> exchange;
  for (std::uint32_t index : loaded_tiles_) {
    Tile& tile = tile_state(static_cast<std::uint16_t>(index));
    if (tile.barriers_passed != earliest) continue;
    ++tile.barriers_passed;
    tile.cycles = release + kBarrierReleaseCycles;
    tile.run = TileRun::Runnable;
    tile.instructions_since_barrier = 0;
    if (tile.barrier_code == 3) exchange.push_back(fabric::PhaseTile{static_cast<std::uint16_t>(index), &tile});
  }
  run_exchange_phase(exchange);
  return true;
}

}  // namespace zur_sim::device
