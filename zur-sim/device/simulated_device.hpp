// A simulated ZUR device: the kernel driver's requests, a RAM-like register
// window with the autoloader, the HSP handshake registers, the exchange buffer
// registers and every tile's debug block, the secondary loader's side of the
// package load, and tiles in one of two tiers: scripted tiles for host
// sessions (the protocol tier), or tiles that execute the loaded code (the
// executing tier). It answers register accesses and requests under one lock,
// keeps tile SRAM sparsely, and logs the most recent accesses. The executing tiles run as
// a real device's do: the register write or request that lets them go only
// wakes the device's executor, which runs supersteps and exchange phases on
// its own threads while the host polls; the host's register accesses never
// wait for a phase to end, and its debug accesses reach a tile between two of
// its slices of instructions (a tile in an exchange phase once the phase ends). The device keeps a time of its own for the
// host's waits (device_time.hpp). It records every
// protocol violation it can see as a text and refuses what the device would
// refuse; like a kernel driver it reaches the caller's memory only through
// fault-checked copies, answering an unmapped address with EFAULT.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "zur-common/debug.hpp"
#include "zur-common/process_memory.hpp"
#include "zur-sim/device/device_options.hpp"
#include "zur-sim/device/device_time.hpp"
#include "zur-sim/device/fabric/exchange_phase.hpp"
#include "zur-sim/device/recent_records.hpp"
#include "zur-sim/device/sram_growth.hpp"
#include "zur-sim/device/tile.hpp"

namespace zur_sim::device {

class SramReservation;

// One access through the backend boundary.
struct AccessEvent {
  enum class Kind : std::uint8_t { Open, Map, Ioctl, Read, Write, Unmap, Close };
  Kind kind;
  // Ioctl: the request; Read and Write: the register offset.
  std::uint64_t target = 0;
  // Ioctl: the argument; Read: the value returned; Write: the value written.
  std::uint64_t value = 0;

  bool operator==(const AccessEvent&) const = default;
};

void write_debug(zur_common::DebugWriter& w, const AccessEvent& e);

// Bytes the scripted tiles put into an attached host page.
struct PageWrite {
  std::uint32_t page = 0;
  std::uint64_t offset = 0;
  std::vector<std::uint8_t> bytes{};
};

// One stop of a scripted checkpoint sequence: every listed tile's supervisor
// stops in state 2 with exception `code` at `program_counter`.
struct CheckpointStop {
  std::uint32_t program_counter = 0;
  std::uint32_t code = 0;
};

// Tiles that stop together at a sequence of checkpoints while one
// acknowledgement is pending: the next stop is armed once every tile of the
// previous one was released, and the acknowledgement is taken after the last.
struct TileCheckpoints {
  std::vector<std::uint16_t> tiles{};
  std::vector<CheckpointStop> stops{};
};

// What the scripted tiles do when they are handed one acknowledgement.
struct MarkStep {
  // Output bytes that appear in the pages before the acknowledgement is taken.
  std::vector<PageWrite> writes{};
  // Reads of the acknowledgement register that still see it set.
  std::uint32_t held_reads = 0;
  // A tile context that stops at a checkpoint: the acknowledgement is held
  // until that context is released through its debug block.
  std::optional<std::pair<std::uint16_t, std::uint32_t>> checkpoint{};
  // The tiles never take this acknowledgement.
  bool never_answer = false;
  // Tiles stopping at a sequence of checkpoints before the acknowledgement is taken.
  std::optional<TileCheckpoints> checkpoints{};
};

// What the tiles saw when they took a scripted acknowledgement.
struct Acknowledgement {
  // The command word in the command page (when the session told us where it is).
  std::optional<std::uint32_t> command{};
  // Every attached page's bytes, by page id.
  std::map<std::uint32_t, std::vector<std::uint8_t>> pages{};
};

// One debug instruction a tile executed.
struct ExecutedInstruction {
  std::uint16_t tile;
  std::uint32_t context;
  std::uint32_t instruction;

  bool operator==(const ExecutedInstruction&) const = default;
};

enum class Phase : std::uint8_t { Closed, Opened, Initialized, Loading, AwaitingInitialMark, Running };

// Scripted: the protocol tier, whose tiles take the initial mark at once and
// answer host sessions from `script_marks`; their code bytes need not be a
// program. Executing: the tiles run the code the loader wrote, from the
// execute sentinel on.
enum class Tier : std::uint8_t { Scripted, Executing };

class SimulatedDevice {
 public:
  // The tier rule: a device constructed with a tier keeps it whatever path
  // opens it (tests construct scripted devices and open plain "sim:z600");
  // a device constructed without one (the backend factory's fresh device)
  // takes its tier from each open's path: scripted with the option
  // "scripted", executing otherwise. Every open applies the path's other options.
  explicit SimulatedDevice(std::optional<Tier> tier = Tier::Scripted);
  // Stops the executor: no thread of the device outlives it.
  ~SimulatedDevice();
  SimulatedDevice(const SimulatedDevice&) = delete;
  SimulatedDevice& operator=(const SimulatedDevice&) = delete;

  // The backend boundary (each call takes the device lock). Closing the
  // device, and resetting it, stop its executor where it stands.
  int open(const char* path);
  int map_window();
  int ioctl(unsigned long request, unsigned long argument);
  std::uint32_t read32(std::uint32_t offset);
  void write32(std::uint32_t offset, std::uint32_t value);
  void unmap_window();
  void close();

  // Fault injection.
  void fail_request(unsigned long request, int error_number);
  void fail_open(int error_number);
  void fail_map(int error_number);
  void set_icu_reply(std::uint16_t reply);
  // Reads of `offset` return `value` whatever was written.
  void pin_register(std::uint32_t offset, std::uint32_t value);
  // Debug instructions stay busy forever.
  void set_instructions_busy(bool busy);
  // Instructions a tile may execute since its last barrier before it is parked.
  void set_runaway_limit(std::uint64_t instructions);
  // Runs `hook` as each exchange phase begins, on the device's thread and
  // outside the device lock: a test holds a phase open with it (an empty
  // function removes it).
  void set_exchange_phase_hook(std::function<void()> hook);
  // How the device starts its executor thread: a test stands in for a system
  // that refuses the thread by throwing std::system_error, as std::thread
  // does (an empty function restores std::thread).
  using ThreadStart = std::function<std::thread(std::function<void()>)>;
  void set_thread_start(ThreadStart start);
  // What the device reads of the process's memory before it reserves tile
  // SRAM: a test hands in a reading of a tree of its own (an empty function
  // restores the process's own reading).
  void set_memory_reading(std::function<zur_common::ProcessMemory()> reading);

  // Scripted tiles of the host session: one step per acknowledgement after
  // the start handshake; the command word is looked up at `command_offset` of
  // page `command_page` when the test names them.
  void script_marks(std::vector<MarkStep> steps);
  void set_command_location(std::uint32_t page, std::uint64_t offset);

  // Tile state.
  void set_context(std::uint16_t tile, std::uint32_t context, const TileContext& value);
  TileContext context(std::uint16_t tile, std::uint32_t context) const;
  void set_exchange_state(std::uint16_t tile, std::uint32_t word10, std::uint32_t word11);
  void set_receive_error(std::uint16_t tile, std::uint32_t code);
  void set_stop_requests(std::uint16_t tile, std::uint32_t requests);
  std::uint32_t sram_word(std::uint16_t tile, std::uint32_t address) const;
  void set_sram_word(std::uint16_t tile, std::uint32_t address, std::uint32_t value);
  std::vector<std::uint8_t> sram_bytes(std::uint16_t tile, std::uint32_t address, std::size_t length) const;
  std::uint32_t register_value(std::uint32_t offset) const;

  // Waits until the executing tiles are quiescent: none can run and no
  // barrier can release until the host writes again (or the executor was
  // stopped). A tile that never stops keeps this waiting.
  void settle();

  // The device's own time (DeviceTime); reading it never waits for the device.
  std::chrono::nanoseconds elapsed() const { return time_.elapsed(); }

  // Observations. Faults, exchange violations and cycle counters are read
  // once the executing tiles are quiescent. The access log and the executed
  // debug instructions keep the most recent kKeptRecords each.
  static constexpr std::size_t kKeptRecords = std::size_t{1} << 20;
  std::vector<AccessEvent> access_log() const;
  void clear_access_log();
  // How many records of every observation the device keeps: bounded however
  // long the host polls.
  std::size_t kept_records() const;
  std::vector<std::string> violations() const;
  // What the device could not do when it refused the last request it failed,
  // in more words than its errno gives (the system refused the device's
  // thread; the errno's text says why); empty when it refused none or the
  // errno says it all.
  std::string refusal() const;
  Phase phase() const;
  bool is_open() const;
  bool is_mapped() const;
  std::uint32_t bootloaded_tiles() const;
  std::vector<std::uint8_t> boot_image() const;
  std::uint32_t batches_taken() const;
  std::set<std::uint32_t> loaded_tiles() const;
  std::optional<std::uint32_t> initial_mark() const;
  std::map<std::uint32_t, std::pair<std::uint64_t, std::uint32_t>> attached_buffers() const;
  std::vector<Acknowledgement> acknowledgements() const;
  std::vector<ExecutedInstruction> executed_instructions() const;
  std::size_t pending_mark_steps() const;
  Tier tier() const;
  DeviceOptions options() const;
  // Faults the executing tiles raised, in the order the device saw them (tile
  // order within one superstep).
  std::vector<TileFault> faults() const;
  // Every exchange-fabric violation of the executing tiles, in phase order:
  // those that stopped a tile (also in `faults()`) and the uncaptured words
  // that only count.
  std::vector<fabric::Violation> exchange_violations() const;
  std::uint64_t tile_cycles(std::uint16_t tile) const;

 private:
  struct HostBufferRange {
    std::uint64_t address;
    std::uint32_t size;
  };

  // A tile of the batch being taken: its frames at `offset` of the transport buffer.
  struct BatchTile {
    std::uint32_t tile;
    std::uint32_t frames;
    std::uint32_t offset;
  };

  // What the checks of one batch slot found: its tile, or why the batch is refused.
  struct SlotCheck {
    BatchTile tile{};
    std::string refusal{};
  };

  // Reads slot `slot`'s frames into `read` and checks them on their own (not
  // against the loaded tiles); safe on several threads at once.
  SlotCheck check_slot(const HostBufferRange& buffer, std::uint32_t slot, std::uint32_t offset,
                       std::uint32_t frames, std::span<std::uint8_t> read) const;
  // Runs f(0) .. f(n - 1) side by side on the device's threads (the path's
  // thread count, if it names one), the caller holding the device lock.
  void for_each_on_device_threads(std::size_t n, const std::function<void(std::size_t)>& f) const;

  void violation(std::string text);
  void log(AccessEvent::Kind kind, std::uint64_t target, std::uint64_t value);

  int handle_ioctl(unsigned long request, unsigned long argument);
  // Answers 0 when `request` is the next step of the reset sequence, else records it and refuses.
  int advance_reset(unsigned long request);
  int answer_icu_mailbox(unsigned long argument);
  int attach_host_buffer(unsigned long argument);
  // Records an access to user memory that is not mapped and answers EFAULT.
  int user_fault(std::string_view what, std::uint64_t address);
  static std::string unmapped_text(std::string_view what, std::uint64_t address);
  void write_autoloader(std::uint32_t offset, std::uint32_t value);
  void check_feed_read_back();
  void write_mark(std::uint32_t value);
  void write_acknowledgement(std::uint32_t value);
  std::uint32_t read_acknowledgement();
  void take_batch();
  void take_execute_sentinel();
  void take_initial_mark(std::uint32_t value);
  void take_session_start();
  void take_scripted_acknowledgement();
  void release_checkpoint(std::uint16_t tile, std::uint32_t released);
  // Stops every tile of the checkpoint sequence at its current stop.
  void arm_checkpoint_stop();

  std::uint32_t read_debug(std::uint16_t tile, std::uint32_t word);
  void write_debug_word(std::uint16_t tile, std::uint32_t word, std::uint32_t value);
  void execute(std::uint16_t tile, TileDebug& debug);
  TileDebug& debug_block(std::uint16_t tile);
  Tile& tile_state(std::uint16_t tile);
  const Tile* find_tile(std::uint16_t tile) const;

  void store_sram(std::uint16_t tile, std::uint32_t address, std::span<const std::uint8_t> bytes);
  // Before tiles 0 .. tiles - 1 are booted (`filled_bytes` of SRAM filled) or
  // `tiles` tiles are loaded (`filled_bytes` filled, nothing more mapped):
  // throws zur_common::MemoryShortfall, the device unchanged, when what the
  // step takes is more than the process has left.
  void check_sram_room(std::uint32_t tiles, std::uint64_t filled_bytes, bool maps);

  // The executing tier (supersteps.cpp).
  bool executing() const { return tier_ == Tier::Executing; }
  void clear_tiles();
  void start_tiles();
  // Wakes the executor, which runs supersteps until the device is quiescent.
  void run_tiles();
  // Starts the executor thread unless it runs: 0, or the errno of the
  // system's refusal, whose text then becomes the device's refusal.
  int start_executor();
  // The executor thread, and one pass of supersteps from a wake-up to
  // quiescence (the lock is released while tiles run).
  void executor_loop();
  void run_supersteps(std::unique_lock<std::mutex>& lock);
  // Stops the executor where it stands and joins its thread; the tiles keep
  // the state they reached.
  void stop_executor(std::unique_lock<std::mutex>& lock);
  // Once every tile has completed, nothing waits for acknowledgements: the
  // device takes a pending one at once, so a session without host phases still runs.
  void take_acknowledgement_when_done();
  // The device lock, taken once the executing tiles are quiescent.
  std::unique_lock<std::mutex> quiescent_lock() const;
  // Taken by a tile task while it runs a slice of instructions, and by the
  // host while it reaches that tile (always after `mutex_`).
  std::mutex& tile_lock(std::uint16_t tile) const { return tile_locks_[tile]; }
  // Releases the next barrier if it can; the tiles of the exchange phase it
  // starts, if any, go to `exchange`.
  bool release_barrier(std::vector<fabric::PhaseTile>& exchange);
  void collect_tile_events();
  // The host link (host_link/host_barriers.cpp).
  void take_host_acknowledgement(std::uint32_t value);
  bool release_session_barrier();
  // Whether the barrier of the tiles that passed `earliest` barriers may
  // release, taking its acknowledgement if it is a host barrier.
  bool admit_host_barrier(std::uint64_t earliest);
  bool host_requests_match(std::uint64_t earliest);
  // The exchange fabric (fabric/): runs the phase with the device lock
  // released and the phase's tiles locked, so the host reaches every register
  // while it runs.
  void run_exchange_phase(std::unique_lock<std::mutex>& lock, std::span<const fabric::PhaseTile> tiles);

  mutable std::mutex mutex_;
  Phase phase_ = Phase::Closed;
  bool mapped_ = false;
  std::vector<std::uint32_t> registers_;
  std::unordered_map<std::uint32_t, std::uint32_t> pinned_;
  RecentRecords<AccessEvent> log_{kKeptRecords};
  std::vector<std::string> violations_;

  std::unordered_map<unsigned long, int> failing_requests_;
  int open_error_ = 0;
  int map_error_ = 0;
  std::uint16_t icu_reply_ = 0x4078;
  // Steps of the reset sequence done in order; kResetBroken after one out of order.
  static constexpr std::uint32_t kResetBroken = 0xFFFFFFFF;
  std::uint32_t reset_step_ = 0;
  std::map<std::uint32_t, HostBufferRange> buffers_;
  // The ids of `buffers_` in attach order: the tiles see the pages back to back in this order.
  std::vector<std::uint32_t> attach_order_;

  // Autoloader.
  std::vector<std::uint8_t> staged_;
  bool feeding_ = false;
  std::uint32_t words_since_read_back_ = 0;
  bool staged_ready_ = false;
  std::vector<std::uint8_t> boot_image_;
  std::uint32_t bootloaded_tiles_ = 0;

  // Secondary loader.
  std::uint32_t batches_taken_ = 0;
  std::set<std::uint32_t> loaded_tiles_;
  std::optional<std::uint32_t> initial_mark_;

  // Host session: a start is pending from its mark until its acknowledgement,
  // which must follow the attachment of its pages.
  bool start_pending_ = false;
  bool start_pages_attached_ = false;
  bool session_started_ = false;
  std::vector<MarkStep> script_;
  std::size_t next_step_ = 0;
  std::uint32_t held_reads_ = 0;
  bool never_answer_ = false;
  std::optional<std::pair<std::uint16_t, std::uint32_t>> checkpoint_;
  // The sequence in progress, its current stop and the tiles not yet released from it.
  std::optional<TileCheckpoints> checkpoint_sequence_;
  std::size_t checkpoint_stop_ = 0;
  std::set<std::uint16_t> unreleased_tiles_;
  std::optional<std::pair<std::uint32_t, std::uint64_t>> command_location_;
  std::vector<Acknowledgement> acknowledgements_;

  // Tiles, created on first use; a tile task touches only its own.
  std::optional<Tier> constructed_tier_;
  Tier tier_ = Tier::Scripted;
  DeviceOptions options_;
  std::uint64_t runaway_limit_;
  // The pages the tiles' memories make present, counted against the room;
  // it outlives them.
  SramGrowth sram_growth_;
  // Every tile's SRAM, taken at the first tile's creation and given back by
  // the device's destructor; the tiles' memories are views of it.
  std::unique_ptr<SramReservation> sram_;
  std::vector<std::unique_ptr<Tile>> tiles_;
  std::vector<TileFault> faults_;
  std::vector<fabric::Violation> exchange_violations_;
  bool instructions_busy_ = false;
  RecentRecords<ExecutedInstruction> executed_{kKeptRecords};
  std::function<void()> exchange_phase_hook_;
  ThreadStart thread_start_;
  std::function<zur_common::ProcessMemory()> memory_reading_;
  std::string refusal_;
  DeviceTime time_;

  // The executor: woken by `executor_wake_` when `executor_work_` is set,
  // busy for one pass, and `executor_idle_` tells `settle` it became
  // quiescent or stopped. `halt_` makes running tile tasks return at their
  // next slice.
  std::unique_ptr<std::mutex[]> tile_locks_;
  std::thread executor_;
  std::condition_variable executor_wake_;
  mutable std::condition_variable executor_idle_;
  bool executor_work_ = false;
  bool executor_busy_ = false;
  bool executor_exit_ = false;
  std::atomic<bool> halt_ = false;
  // What ended the executor's last pass early (the tiles' memory refused, an
  // allocation failed): the host's next register read throws it, as its
  // waits for the tiles all read registers.
  std::exception_ptr executor_failure_;
};

// Registers the "sim:z600" backend with the driver. Every device opened
// through it is the installed device (a fresh one is installed when none is).
void register_simulated_backend();
// Makes `device` the one the next opens of "sim:z600" reach.
void install_device(std::shared_ptr<SimulatedDevice> device);
// The installed device, if any.
std::shared_ptr<SimulatedDevice> installed_device();

}  // namespace zur_sim::device
