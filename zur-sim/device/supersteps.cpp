// The executing tier's supersteps. A register write or request that lets the
// tiles go only wakes the device's executor thread; the host keeps polling as
// it would on hardware. The executor runs every runnable tile on the oneTBB
// pool until it blocks, touching only its own tile, in slices of
// instructions under the tile's lock so that the host's debug accesses see a
// consistent tile; then, under the device lock, it collects faults and parks
// in tile order and resolves barriers, and repeats until the device is
// quiescent. An exchange phase runs between two supersteps with the device
// lock released and its tiles' locks held, as a phase on hardware leaves the
// host's registers readable. Barriers release on the registers as they stand
// once every tile waits, and release cycles come from the tiles' own
// counters, so results, cycle counters and faults never depend on the thread
// count or on when the host polls. The device's time advances with the
// latest cycle a tile reached while the executor works.
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>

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
// Instructions a tile task runs under its tile's lock before it lets the host
// in and looks for a stop of the executor.
constexpr std::uint64_t kSliceInstructions = 4096;
// Instructions a tile runs in one round of a superstep: a tile that never
// blocks (a loop) gives the pool back after each round, so that it cannot
// keep the other tiles of the superstep from running, on any thread count.
constexpr std::uint64_t kRoundInstructions = 1u << 20;

// Runs the tiles of one superstep, without the device lock, until each blocks
// or `halt` is set; a tile runs its slices under its lock in `tile_locks`,
// and the device's time reaches its counter after each.
void run_superstep(std::vector<std::pair<std::uint16_t, Tile*>> runnable, const ExecutionSettings& settings,
                   std::optional<tbb::task_arena>& arena, std::mutex* tile_locks, const std::atomic<bool>& halt,
                   DeviceTime& time) {
  // Rounds until every tile blocked: tiles touch only their own state, so
  // how their instructions fall into rounds and slices never shows.
  while (!runnable.empty() && !halt.load(std::memory_order_relaxed)) {
    std::vector<char> more(runnable.size(), 0);
    // One task per tile: on a loaded machine a thread the system deschedules
    // holds up only the tile it runs, while the other threads take the rest.
    auto round = [&] {
      tbb::parallel_for(
          tbb::blocked_range<std::size_t>(0, runnable.size(), 1),
          [&](const tbb::blocked_range<std::size_t>& range) {
            for (std::size_t i = range.begin(); i < range.end(); ++i) {
              const auto [index, tile] = runnable[i];
              bool can_run = true;
              for (std::uint64_t done = 0;
                   can_run && done < kRoundInstructions && !halt.load(std::memory_order_relaxed);
                   done += kSliceInstructions) {
                std::lock_guard tile_guard(tile_locks[index]);
                can_run = run_tile_slice(*tile, index, settings, kSliceInstructions);
                time.reach(tile->cycles);
              }
              more[i] = can_run;
              if (!can_run) time.progress();
            }
          },
          tbb::simple_partitioner());
    };
    if (arena) {
      arena->execute(round);
    } else {
      round();
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < runnable.size(); ++i) {
      if (more[i]) runnable[kept++] = runnable[i];
    }
    runnable.resize(kept);
  }
}

}  // namespace

void SimulatedDevice::clear_tiles() {
  sram_growth_.stop_taking();
  for (auto& tile : tiles_) {
    if (tile) tile->clear();
  }
  faults_.clear();
  exchange_violations_.clear();
}

void SimulatedDevice::start_tiles() {
  time_.restart_cycles();
  sram_growth_.start_taking();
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
  executor_work_ = true;
  // A stopping executor takes no more work: the device is closing or resetting.
  if (executor_exit_) return;
  time_.set_working(true);
  // The reset started the executor; only a host that skipped the reset gets here without one.
  if (int refused = start_executor(); refused != 0) {
    // A register write cannot fail: the tiles stay where they are and the
    // device stays idle.
    executor_work_ = false;
    time_.set_working(false);
    violation(fmt::format("{}: {}", refusal_, std::system_category().message(refused)));
    return;
  }
  executor_wake_.notify_one();
}

int SimulatedDevice::start_executor() {
  if (executor_.joinable()) return 0;
  try {
    std::function<void()> loop = [this] { executor_loop(); };
    executor_ = thread_start_ ? thread_start_(std::move(loop)) : std::thread(std::move(loop));
    return 0;
  } catch (const std::system_error& error) {
    // std::thread reports the errno of the refused thread (EAGAIN for a full
    // pids cgroup or process limit, ENOMEM for a stack it could not map).
    const int error_number = error.code().value() != 0 ? error.code().value() : EAGAIN;
    refusal_ = "the simulated device could not start its executor thread";
    ZUR_LOG(Error, kTarget, refusal_, field("error", std::system_category().message(error_number)));
    return error_number;
  }
}

void SimulatedDevice::executor_loop() {
  std::unique_lock lock(mutex_);
  while (true) {
    executor_wake_.wait(lock, [&] { return executor_exit_ || executor_work_; });
    if (executor_exit_) return;
    executor_work_ = false;
    executor_busy_ = true;
    try {
      run_supersteps(lock);
    } catch (...) {
      // The tiles stay where the failure left them, the device idle, and
      // the host learns of it at its next look; a thrown exception never
      // ends the process from here.
      if (!lock.owns_lock()) lock.lock();
      executor_failure_ = std::current_exception();
      executor_work_ = false;
    }
    executor_busy_ = false;
    if (!executor_work_) {
      time_.set_working(false);
      executor_idle_.notify_all();
    }
  }
}

void SimulatedDevice::stop_executor(std::unique_lock<std::mutex>& lock) {
  if (!executor_.joinable()) return;
  executor_exit_ = true;
  halt_ = true;
  executor_wake_.notify_all();
  std::thread executor = std::move(executor_);
  lock.unlock();
  executor.join();
  lock.lock();
  executor_exit_ = false;
  halt_ = false;
  executor_work_ = false;
  executor_busy_ = false;
  time_.set_working(false);
  executor_idle_.notify_all();
}

void SimulatedDevice::settle() { quiescent_lock(); }

std::unique_lock<std::mutex> SimulatedDevice::quiescent_lock() const {
  std::unique_lock lock(mutex_);
  executor_idle_.wait(lock, [&] { return !executor_work_ && !executor_busy_; });
  return lock;
}

void SimulatedDevice::run_supersteps(std::unique_lock<std::mutex>& lock) {
  std::optional<tbb::task_arena> arena;
  if (options_.threads) arena.emplace(static_cast<int>(*options_.threads));
  while (true) {
    // Pages attached while the tiles waited are theirs from the next superstep on.
    host_link::HostSpace host_space;
    for (std::uint32_t id : attach_order_) {
      const HostBufferRange& range = buffers_.at(id);
      host_space.ranges.push_back({range.address, range.size});
    }
    const ExecutionSettings settings{options_.completion_label, runaway_limit_, &host_space};
    std::vector<std::pair<std::uint16_t, Tile*>> runnable;
    for (std::uint32_t index : loaded_tiles_) {
      Tile& tile = tile_state(static_cast<std::uint16_t>(index));
      if (tile_can_run(tile)) runnable.emplace_back(static_cast<std::uint16_t>(index), &tile);
    }
    const bool ran = !runnable.empty();
    if (ran) {
      lock.unlock();
      run_superstep(std::move(runnable), settings, arena, tile_locks_.get(), halt_, time_);
      lock.lock();
      // A stopped executor leaves the superstep where it stands.
      if (executor_exit_) return;
    }
    collect_tile_events();
    std::vector<fabric::PhaseTile> exchange;
    const bool released = release_barrier(exchange);
    if (released) time_.progress();
    if (!exchange.empty()) {
      run_exchange_phase(lock, exchange);
      // A stopped executor leaves the tiles where the phase left them.
      if (executor_exit_) return;
    }
    if (!released && !ran) break;
  }
  take_acknowledgement_when_done();
}

// A code-3 barrier starts an exchange phase of the tiles it releases; the
// fabric runs it to every tile's Return. The phase touches only its tiles,
// whose locks keep the host's debug accesses out of them meanwhile (taken
// under the device lock, as the lock order wants, and given back before it is
// taken again); every other register stays the host's.
void SimulatedDevice::run_exchange_phase(std::unique_lock<std::mutex>& lock,
                                         std::span<const fabric::PhaseTile> tiles) {
  const auto choice = options_.fabric_reference ? fabric::FabricChoice::Reference : fabric::FabricChoice::Fast;
  const std::function<void()> hook = exchange_phase_hook_;
  for (const fabric::PhaseTile& t : tiles) tile_lock(t.id).lock();
  time_.set_in_phase(true);
  lock.unlock();
  if (hook) hook();
  std::vector<fabric::Violation> found = fabric::run_exchange_phase(tiles, choice);
  for (const fabric::PhaseTile& t : tiles) {
    time_.reach(t.tile->cycles);
    tile_lock(t.id).unlock();
  }
  time_.set_in_phase(false);
  lock.lock();
  exchange_violations_.insert(exchange_violations_.end(), found.begin(), found.end());
}

std::vector<fabric::Violation> SimulatedDevice::exchange_violations() const {
  auto lock = quiescent_lock();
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
bool SimulatedDevice::release_barrier(std::vector<fabric::PhaseTile>& exchange) {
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
    time_.reach(release + kBarrierReleaseCycles);
    return true;
  }
  if (!all_waiting || !admit_host_barrier(earliest)) return false;
  std::uint64_t release = 0;
  for (std::uint32_t index : loaded_tiles_) {
    const Tile& tile = tile_state(static_cast<std::uint16_t>(index));
    if (tile.barriers_passed == earliest) release = std::max(release, tile.arrival_cycle);
  }
  for (std::uint32_t index : loaded_tiles_) {
    Tile& tile = tile_state(static_cast<std::uint16_t>(index));
    if (tile.barriers_passed != earliest) continue;
    ++tile.barriers_passed;
    tile.cycles = release + kBarrierReleaseCycles;
    tile.run = TileRun::Runnable;
    tile.instructions_since_barrier = 0;
    if (tile.barrier_code == 3) exchange.push_back(fabric::PhaseTile{static_cast<std::uint16_t>(index), &tile});
  }
  time_.reach(release + kBarrierReleaseCycles);
  return true;
}

}  // namespace zur_sim::device
