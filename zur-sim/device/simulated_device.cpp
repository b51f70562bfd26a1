// The kernel side, the register window and the autoloader of the simulated
// device, and the observations tests read back.
#include "zur-sim/device/simulated_device.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "zur-driver/device.hpp"
#include "zur-driver/exchange_buffer_guard.hpp"
#include "zur-sim/device/cycle_costs.hpp"
#include "zur-sim/device/sram_reservation.hpp"
#include "zur-sim/device/user_memory.hpp"

namespace zur_sim::device {
namespace {

using namespace zur_driver;

constexpr std::uint32_t kDebugBase = 0x30000;
constexpr std::uint32_t kFeedWordsPerReadBack = 32;

std::string_view kind_name(AccessEvent::Kind kind) {
  switch (kind) {
    case AccessEvent::Kind::Open: return "Open";
    case AccessEvent::Kind::Map: return "Map";
    case AccessEvent::Kind::Ioctl: return "Ioctl";
    case AccessEvent::Kind::Read: return "Read";
    case AccessEvent::Kind::Write: return "Write";
    case AccessEvent::Kind::Unmap: return "Unmap";
    case AccessEvent::Kind::Close: return "Close";
  }
  return "Open";
}

// The reset handshake with the kernel driver, in its only order; "stop
// monitoring" always begins it anew.
constexpr std::array<unsigned long, 6> kResetSequence{REQ_STOP_MONITORING,   REQ_ICU_MAILBOX,  REQ_START_MONITORING,
                                                      REQ_ACCUMULATE_ERRORS, REQ_NOTIFY_RESET, REQ_SET_SECONDARY_ID};

// Requests outside the sequence, such as attaching a buffer, skip the order check, so they may
// come between two reset steps without breaking the handshake.
bool is_reset_request(unsigned long request) {
  return std::find(kResetSequence.begin(), kResetSequence.end(), request) != kResetSequence.end();
}

}  // namespace

void write_debug(zur_common::DebugWriter& w, const AccessEvent& e) {
  w.tuple(kind_name(e.kind)).item(fmt::format("0x{:x}", e.target)).item(fmt::format("0x{:x}", e.value)).finish();
}

// The debug block addresses tiles below this.
constexpr std::size_t kDebugTiles = 5120;

// Each tile gets its lock here but no state: the pointers in tiles_ start null, so a lock can be
// taken before its tile exists. The tier set here is provisional, because open() chooses it again.
SimulatedDevice::SimulatedDevice(std::optional<Tier> tier)
    : registers_(REGISTER_WINDOW_BYTES / 4, 0),
      constructed_tier_(tier),
      tier_(tier.value_or(Tier::Executing)),
      runaway_limit_(kRunawayInstructions),
      tiles_(kDebugTiles),
      tile_locks_(std::make_unique<std::mutex[]>(kDebugTiles)) {}

// The executor must be gone before the SRAM is handed back, since it runs tiles whose memories are
// views of it.
SimulatedDevice::~SimulatedDevice() {
  std::unique_lock lock(mutex_);
  stop_executor(lock);
  if (sram_) {
    // Finds one past the highest tile created, to tell give_back how far tiles reached: if tiles 0
    // to 3 and 7 exist, the count is 8.
    std::size_t tiles = tiles_.size();
    while (tiles > 0 && !tiles_[tiles - 1]) --tiles;
    SramReservation::give_back(std::move(sram_), tiles);
  }
}

void SimulatedDevice::violation(std::string text) { violations_.push_back(std::move(text)); }

void SimulatedDevice::log(AccessEvent::Kind kind, std::uint64_t target, std::uint64_t value) {
  log_.push_back(AccessEvent{kind, target, value});
}

int SimulatedDevice::open(const char* path) {
  std::lock_guard lock(mutex_);
  log(AccessEvent::Kind::Open, 0, 0);
  // An injected error returns before the phase is looked at, so the attempt is logged but changes
  // nothing else and records no violation.
  if (open_error_ != 0) return open_error_;
  if (phase_ != Phase::Closed) {
    violation("device opened twice");
    return EBUSY;
  }
  auto options = parse_device_options(path == nullptr ? std::string_view{} : std::string_view{path});
  if (!options) {
    violation(options.error());
    return EINVAL;
  }
  options_ = std::move(*options);
  // Reads the options stored just above, so the two lines cannot be swapped. A device constructed
  // without a tier can be scripted in one open and executing in the next.
  tier_ = constructed_tier_.value_or(options_.scripted ? Tier::Scripted : Tier::Executing);
  phase_ = Phase::Opened;
  return 0;
}

int SimulatedDevice::map_window() {
  std::lock_guard lock(mutex_);
  log(AccessEvent::Kind::Map, 0, 0);
  if (map_error_ != 0) return map_error_;
  if (phase_ == Phase::Closed) violation("window mapped on a closed device");
  mapped_ = true;
  return 0;
}

void SimulatedDevice::unmap_window() {
  std::lock_guard lock(mutex_);
  log(AccessEvent::Kind::Unmap, 0, 0);
  if (!mapped_) violation("window unmapped twice");
  mapped_ = false;
}

// The executor stops first, so no superstep still runs when the attached buffers are forgotten.
// Tiles, registers and recorded observations are left alone here, so a test can read them after
// the close.
void SimulatedDevice::close() {
  std::unique_lock lock(mutex_);
  stop_executor(lock);
  log(AccessEvent::Kind::Close, 0, 0);
  if (phase_ == Phase::Closed) violation("device closed twice");
  if (mapped_) violation("device closed while its window is mapped");
  phase_ = Phase::Closed;
  buffers_.clear();
  attach_order_.clear();
}

int SimulatedDevice::ioctl(unsigned long request, unsigned long argument) {
  std::unique_lock lock(mutex_);
  log(AccessEvent::Kind::Ioctl, request, argument);
  refusal_.clear();
  // An injected failure returns before the request has any effect: the reset sequence does not
  // advance and a running executor is not stopped.
  if (auto failing = failing_requests_.find(request); failing != failing_requests_.end()) return failing->second;
  // A reset stops whatever the tiles still run before it clears them.
  if (request == REQ_SET_SECONDARY_ID) stop_executor(lock);
  return handle_ioctl(request, argument);
}

int SimulatedDevice::handle_ioctl(unsigned long request, unsigned long argument) {
  if (phase_ == Phase::Closed) {
    violation(fmt::format("request 0x{:x} on a closed device", request));
    return EBADF;
  }
  if (is_reset_request(request)) {
    if (int refused = advance_reset(request); refused != 0) return refused;
  }
  // A nonzero argument is only recorded; the request still succeeds.
  auto needs_zero = [&](const char* name) {
    if (argument != 0) violation(fmt::format("{} passed a nonzero argument", name));
  };
  switch (request) {
    case REQ_ATTACH: needs_zero("attach"); return 0;
    case REQ_SET_ID: needs_zero("set ID"); return 0;
    case REQ_STOP_MONITORING: needs_zero("stop monitoring"); return 0;
    case REQ_ICU_MAILBOX: return answer_icu_mailbox(argument);
    case REQ_START_MONITORING:
    case REQ_ACCUMULATE_ERRORS:
    case REQ_NOTIFY_RESET: needs_zero("reset step"); return 0;
    case REQ_SET_SECONDARY_ID: {
      // An 8-byte argument: the whole value is read.
      std::uint64_t id = 0;
      if (copy_record_from_user(id, argument) != 0) return user_fault("secondary ID argument", argument);
      if (id != 0) violation(fmt::format("secondary ID {} is not 0", id));
      if (executing()) {
        // One device serves every open of the program: each reset starts its tiles clean.
        clear_tiles();
        // A failure left over from the previous run would otherwise be thrown at the first
        // register read after this reset.
        executor_failure_ = nullptr;
        // The executor starts here rather than when the tiles are let go: a
        // register write cannot fail, so a thread the system refused then
        // would leave the host waiting for tiles that never run, while this
        // request reports the refusal at once.
        if (int refused = start_executor(); refused != 0) return refused;
      }
      // Reached only when the whole step succeeded: after a bad address or a refused thread the
      // phase stays what it was. The sequence has already counted this step by then, so the host
      // has to begin again with stop monitoring.
      phase_ = Phase::Initialized;
      return 0;
    }
    case REQ_ATTACH_HOST_BUFFER: return attach_host_buffer(argument);
    case REQ_DETACH_HOST_BUFFER:
      // The argument is the buffer's id itself, not an address. An id that is not attached answers
      // ENOENT without a violation; otherwise both containers drop it, so the attach order names
      // only attached buffers.
      if (buffers_.erase(static_cast<std::uint32_t>(argument)) == 0) return ENOENT;
      std::erase(attach_order_, static_cast<std::uint32_t>(argument));
      return 0;
    case REQ_DETACH_ALL_HOST_BUFFERS:
      needs_zero("detach all");
      buffers_.clear();
      attach_order_.clear();
      // The attach step of a session start begins here.
      if (start_pending_) start_pages_attached_ = true;
      return 0;
    default: return ENOTTY;
  }
}

// reset_step_ is the index of the step expected next. Stop monitoring is accepted at any point and
// sets it to 1, which also ends the broken state.
int SimulatedDevice::advance_reset(unsigned long request) {
  if (request == REQ_STOP_MONITORING) {
    reset_step_ = 1;
    return 0;
  }
  // Must come before the modulo below: the broken marker 0xFFFFFFFF modulo 6 is 3 and would pass
  // for a valid position. Returning without a violation keeps one misstep from being recorded
  // again for each step that follows.
  if (reset_step_ == kResetBroken) return EINVAL;
  // After the sixth step the count is 6, and 6 % 6 = 0 expects stop monitoring again, so a
  // finished sequence can only be restarted.
  unsigned long expected = kResetSequence[reset_step_ % kResetSequence.size()];
  if (request != expected) {
    violation(fmt::format("reset request 0x{:x} where 0x{:x} belongs", request, expected));
    reset_step_ = kResetBroken;
    return EINVAL;
  }
  ++reset_step_;
  return 0;
}

std::string SimulatedDevice::unmapped_text(std::string_view what, std::uint64_t address) {
  return fmt::format("{} at unmapped address 0x{:x}", what, address);
}

int SimulatedDevice::user_fault(std::string_view what, std::uint64_t address) {
  violation(unmapped_text(what, address));
  return EFAULT;
}

// The argument leads to a record that itself holds two caller addresses, so three copies are made
// and each can fault on its own.
int SimulatedDevice::answer_icu_mailbox(unsigned long argument) {
  IcuMailboxTransaction transaction{};
  if (copy_record_from_user(transaction, argument) != 0) return user_fault("ICU mailbox record", argument);
  std::array<std::uint8_t, ICU_MESSAGE_BYTES> message{};
  if (copy_from_user(message, transaction.request_address) != 0) {
    return user_fault("ICU request", transaction.request_address);
  }
  std::uint32_t word;
  std::memcpy(&word, message.data(), 4);
  if (word != ICU_RESET_REQUEST) violation(fmt::format("unknown ICU request 0x{:x}", word));
  std::array<std::uint8_t, ICU_MESSAGE_BYTES> reply{};
  reply[0] = 0x0E;
  reply[1] = 0x02;
  // The reply value goes out low byte first: the default 0x4078 becomes 0x78, then 0x40. Bytes not
  // set here stay zero.
  reply[2] = static_cast<std::uint8_t>(icu_reply_);
  reply[3] = static_cast<std::uint8_t>(icu_reply_ >> 8);
  if (copy_to_user(transaction.reply_address, reply) != 0) return user_fault("ICU reply", transaction.reply_address);
  return 0;
}

// Nothing is stored until every check has passed, so a refused attachment leaves the existing
// buffers and their order as they were.
int SimulatedDevice::attach_host_buffer(unsigned long argument) {
  HostBufferAttachment record{};
  if (copy_record_from_user(record, argument) != 0) return user_fault("host buffer record", argument);
  if (record.size == 0) {
    violation(fmt::format("host buffer {} attached without memory", record.id));
    return EINVAL;
  }
  // The kernel pins the pages: a range that is not mapped cannot be attached.
  if (check_user_range(record.address, record.size) != 0) {
    return user_fault(fmt::format("host buffer {} of {} bytes", record.id, record.size), record.address);
  }
  if (buffers_.contains(record.id)) return EBUSY;
  buffers_[record.id] = HostBufferRange{record.address, record.size};
  attach_order_.push_back(record.id);
  if (start_pending_) start_pages_attached_ = true;
  return 0;
}

std::uint32_t SimulatedDevice::read32(std::uint32_t offset) {
  std::lock_guard lock(mutex_);
  // The exchange empties the stored failure, so it is thrown once and later reads answer normally.
  // The throwing read is not logged.
  if (executor_failure_) std::rethrow_exception(std::exchange(executor_failure_, nullptr));
  std::uint32_t value = 0;
  // The order of the branches matters: alignment, range and mapping are checked before a pin
  // applies, and a pin wins over the debug blocks and the acknowledgement register, whose own
  // handling is then skipped.
  if (offset % 4 != 0 || offset > MAX_REGISTER_OFFSET) {
    violation(fmt::format("read of out-of-range register 0x{:x}", offset));
    value = 0xFFFFFFFF;
  } else if (!mapped_) {
    violation(fmt::format("read of register 0x{:x} without a mapped window", offset));
    value = 0xFFFFFFFF;
  } else if (auto pinned = pinned_.find(offset); pinned != pinned_.end()) {
    value = pinned->second;
  } else if (offset >= kDebugBase) {
    // Each tile's block is 0x40 bytes, sixteen words: offset 0x30084 lies 0x84 past the base,
    // giving tile 2 and, from the remainder 4, word 1. The remainder can be taken from the whole
    // offset because the base is a multiple of 0x40.
    const auto tile = static_cast<std::uint16_t>((offset - kDebugBase) / 0x40);
    // Taken after mutex_, never before it, or two threads could wait for each other. It keeps this
    // access out of a slice the tile is running.
    std::lock_guard tile_guard(tile_lock(tile));
    value = read_debug(tile, (offset % 0x40) / 4);
  } else if (offset == REG_HSP_ACK) {
    value = read_acknowledgement();
  } else if (offset == REG_AUTOLOADER_COMMAND) {
    // A command is carried out within its write, so when the host reads the register back nothing
    // is left to wait for and the busy bit is masked off.
    value = registers_[offset / 4] & ~AUTOLOADER_BUSY;
  } else {
    value = registers_[offset / 4];
  }
  // Stands outside the branches so that reading a pinned command register also counts as the
  // feed's read-back.
  if (offset == REG_AUTOLOADER_COMMAND) words_since_read_back_ = 0;
  log(AccessEvent::Kind::Read, offset, value);
  return value;
}

void SimulatedDevice::write32(std::uint32_t offset, std::uint32_t value) {
  std::lock_guard lock(mutex_);
  log(AccessEvent::Kind::Write, offset, value);
  if (offset % 4 != 0 || offset > MAX_REGISTER_OFFSET) {
    violation(fmt::format("write of out-of-range register 0x{:x}", offset));
    return;
  }
  if (!mapped_) {
    violation(fmt::format("write of register 0x{:x} without a mapped window", offset));
    return;
  }
  if (offset >= kDebugBase) {
    const auto tile = static_cast<std::uint16_t>((offset - kDebugBase) / 0x40);
    std::lock_guard tile_guard(tile_lock(tile));
    write_debug_word(tile, (offset % 0x40) / 4, value);
    return;
  }
  switch (offset) {
    case REG_AUTOLOADER_COMMAND:
    case REG_AUTOLOADER_DATA:
    case REG_AUTOLOADER_TRANSFER: write_autoloader(offset, value); return;
    case REG_HSP_MARK: write_mark(value); return;
    case REG_HSP_ACK: write_acknowledgement(value); return;
    default: registers_[offset / 4] = value; return;
  }
}

// A boot has one order: command 0 opens the feed, data words fill staged_, the staging command
// closes the feed, and the tile command copies the image to the tiles. feeding_ and staged_ready_
// mark how far it has come. The last two commands check the transfer word, so the host must write
// that register before the command. A command that does not fit is recorded and leaves both flags
// as they were.
void SimulatedDevice::write_autoloader(std::uint32_t offset, std::uint32_t value) {
  if (offset == REG_AUTOLOADER_DATA) {
    if (!feeding_) {
      violation("autoloader data written before the autoloader was reset");
      return;
    }
    check_feed_read_back();
    ++words_since_read_back_;
    // Words are unpacked low byte first: 0x11223344 is staged as 44, 33, 22, 11.
    for (int i = 0; i < 4; ++i) staged_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    return;
  }
  registers_[offset / 4] = value;
  if (offset == REG_AUTOLOADER_TRANSFER) return;

  std::uint32_t transfer = registers_[REG_AUTOLOADER_TRANSFER / 4];
  if (value == 0) {
    staged_.clear();
    feeding_ = true;
    staged_ready_ = false;
    words_since_read_back_ = 0;
  } else if (value == 0x10013F) {
    // The staging command also matches the tile command's low nine bits, so it has to be tested
    // first; read as a tile command it would name (0x10013F >> 9) + 1 = 2049 tiles.
    check_feed_read_back();
    // The transfer word must carry the number of bytes fed: after 1024 words, which are 4096
    // bytes, it has to be 0x2001000.
    if (!feeding_ || staged_.empty() || transfer != (static_cast<std::uint32_t>(staged_.size()) | 0x2000000)) {
      violation(fmt::format("autoloader staging command with transfer word 0x{:x} after {} bytes", transfer,
                            staged_.size()));
      return;
    }
    feeding_ = false;
    staged_ready_ = true;
  } else if ((value & 0x1FF) == 0x13F) {
    // The bits above the low nine hold the tile count less one: 0x13F boots one tile, 0x33F two.
    std::uint32_t tiles = (value >> 9) + 1;
    // Here the transfer word counts units of 1024 bytes: 4096 staged bytes need 0x209C004.
    if (!staged_ready_ || transfer != (static_cast<std::uint32_t>(staged_.size() / 1024) | 0x209C000) ||
        tiles > 2048) {
      violation(fmt::format("autoloader tile command 0x{:x} with transfer word 0x{:x}", value, transfer));
      return;
    }
    // A boot in another phase is recorded but still carried out.
    if (phase_ != Phase::Initialized && phase_ != Phase::Running) {
      violation("autoloader run on a device that was not reset");
    }
    // Every tile the autoloader boots takes its SRAM from here on, the pages of its boot image filled.
    check_sram_room(tiles, std::uint64_t{tiles} * sram_pages_bytes(staged_.size()), true);
    // The size is tested before it is narrowed to 32 bits for the range check. An image that does
    // not fit goes through store_sram, one tile after another.
    if (staged_.size() <= TileMemory::kBytes &&
        TileMemory::contains(0x4C000, static_cast<std::uint32_t>(staged_.size()))) {
      // The tiles are created here and take their copies side by side.
      for (std::uint32_t tile = 0; tile < tiles; ++tile) tile_state(static_cast<std::uint16_t>(tile));
      // Creating the first tile takes the SRAM they all share, so creation is finished before the
      // tasks start; each task writes only its own tile and just reads staged_.
      for_each_on_device_threads(tiles, [&](std::size_t tile) { tiles_[tile]->memory.write(0x4C000, staged_); });
    } else {
      for (std::uint32_t tile = 0; tile < tiles; ++tile) {
        store_sram(static_cast<std::uint16_t>(tile), 0x4C000, staged_);
      }
    }
    boot_image_ = staged_;
    bootloaded_tiles_ = tiles;
    sram_growth_.set_tiles(tiles);
    // One staging serves one tile command, so booting again needs a new feed. The loader's counts
    // and the initial mark belong to the previous boot and are cleared too.
    staged_ready_ = false;
    batches_taken_ = 0;
    loaded_tiles_.clear();
    initial_mark_.reset();
    phase_ = Phase::Loading;
  } else {
    violation(fmt::format("unknown autoloader command 0x{:x}", value));
  }
}

// Runs before a data word is counted: words 1 to 32 pass, and word 33 finds the count at 32 and is
// recorded, though still staged. Clearing the count gives one violation per 32 words instead of
// one per word. The staging command checks as well, so a last full group also needs its read-back.
void SimulatedDevice::check_feed_read_back() {
  // The feed goes no further than 32 words before the host reads the command register back.
  if (feeding_ && words_since_read_back_ >= kFeedWordsPerReadBack) {
    violation(fmt::format("autoloader fed {} words without a read-back", words_since_read_back_));
    words_since_read_back_ = 0;
  }
}

// The entry stays in force for later calls. An error number of 0 makes the request answer success
// without doing anything.
void SimulatedDevice::fail_request(unsigned long request, int error_number) {
  std::lock_guard lock(mutex_);
  failing_requests_[request] = error_number;
}
void SimulatedDevice::fail_open(int error_number) {
  std::lock_guard lock(mutex_);
  open_error_ = error_number;
}
void SimulatedDevice::fail_map(int error_number) {
  std::lock_guard lock(mutex_);
  map_error_ = error_number;
}
void SimulatedDevice::set_icu_reply(std::uint16_t reply) {
  std::lock_guard lock(mutex_);
  icu_reply_ = reply;
}
void SimulatedDevice::pin_register(std::uint32_t offset, std::uint32_t value) {
  std::lock_guard lock(mutex_);
  pinned_[offset] = value;
}
void SimulatedDevice::set_instructions_busy(bool busy) {
  std::lock_guard lock(mutex_);
  instructions_busy_ = busy;
}
void SimulatedDevice::set_runaway_limit(std::uint64_t instructions) {
  std::lock_guard lock(mutex_);
  runaway_limit_ = instructions;
}
void SimulatedDevice::set_exchange_phase_hook(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  exchange_phase_hook_ = std::move(hook);
}
void SimulatedDevice::set_thread_start(ThreadStart start) {
  std::lock_guard lock(mutex_);
  thread_start_ = std::move(start);
}
// Copied first and moved second, because a moved-from function can no longer be relied on; both
// holders then use the same reading.
void SimulatedDevice::set_memory_reading(std::function<zur_common::ProcessMemory()> reading) {
  std::lock_guard lock(mutex_);
  memory_reading_ = reading;
  sram_growth_.set_reading(std::move(reading));
}
// Replaces the steps not yet taken and drops a checkpoint sequence in progress, so the next step
// is the first new one.
void SimulatedDevice::script_marks(std::vector<MarkStep> steps) {
  std::lock_guard lock(mutex_);
  script_ = std::move(steps);
  next_step_ = 0;
  checkpoint_sequence_.reset();
  unreleased_tiles_.clear();
}
void SimulatedDevice::set_command_location(std::uint32_t page, std::uint64_t offset) {
  std::lock_guard lock(mutex_);
  command_location_ = std::pair{page, offset};
}

// Shows the stored word, not what a read returns: pins are not applied, debug offsets do not reach
// a tile, and nothing is logged. An offset past the window throws std::out_of_range.
std::uint32_t SimulatedDevice::register_value(std::uint32_t offset) const {
  std::lock_guard lock(mutex_);
  return registers_.at(offset / 4);
}
std::vector<AccessEvent> SimulatedDevice::access_log() const {
  std::lock_guard lock(mutex_);
  return log_.to_vector();
}
// Takes only the device lock and does not wait for quiescence, so it can be called while tiles
// run. The log and the executed instructions are capped; the other four are plain vectors.
std::size_t SimulatedDevice::kept_records() const {
  std::lock_guard lock(mutex_);
  return log_.size() + executed_.size() + violations_.size() + acknowledgements_.size() + faults_.size() +
         exchange_violations_.size();
}
void SimulatedDevice::clear_access_log() {
  std::lock_guard lock(mutex_);
  log_.clear();
}
std::vector<std::string> SimulatedDevice::violations() const {
  std::lock_guard lock(mutex_);
  return violations_;
}
std::string SimulatedDevice::refusal() const {
  std::lock_guard lock(mutex_);
  return refusal_;
}
Phase SimulatedDevice::phase() const {
  std::lock_guard lock(mutex_);
  return phase_;
}
bool SimulatedDevice::is_open() const {
  std::lock_guard lock(mutex_);
  return phase_ != Phase::Closed;
}
bool SimulatedDevice::is_mapped() const {
  std::lock_guard lock(mutex_);
  return mapped_;
}
std::uint32_t SimulatedDevice::bootloaded_tiles() const {
  std::lock_guard lock(mutex_);
  return bootloaded_tiles_;
}
std::vector<std::uint8_t> SimulatedDevice::boot_image() const {
  std::lock_guard lock(mutex_);
  return boot_image_;
}
std::uint32_t SimulatedDevice::batches_taken() const {
  std::lock_guard lock(mutex_);
  return batches_taken_;
}
std::set<std::uint32_t> SimulatedDevice::loaded_tiles() const {
  std::lock_guard lock(mutex_);
  return loaded_tiles_;
}
std::optional<std::uint32_t> SimulatedDevice::initial_mark() const {
  std::lock_guard lock(mutex_);
  return initial_mark_;
}
std::map<std::uint32_t, std::pair<std::uint64_t, std::uint32_t>> SimulatedDevice::attached_buffers() const {
  std::lock_guard lock(mutex_);
  std::map<std::uint32_t, std::pair<std::uint64_t, std::uint32_t>> out;
  for (const auto& [id, range] : buffers_) out[id] = {range.address, range.size};
  return out;
}
std::vector<Acknowledgement> SimulatedDevice::acknowledgements() const {
  std::lock_guard lock(mutex_);
  return acknowledgements_;
}
std::vector<ExecutedInstruction> SimulatedDevice::executed_instructions() const {
  std::lock_guard lock(mutex_);
  return executed_.to_vector();
}
std::size_t SimulatedDevice::pending_mark_steps() const {
  std::lock_guard lock(mutex_);
  return script_.size() - next_step_;
}
Tier SimulatedDevice::tier() const {
  std::lock_guard lock(mutex_);
  return tier_;
}
DeviceOptions SimulatedDevice::options() const {
  std::lock_guard lock(mutex_);
  return options_;
}
// Waits for the tiles to come to rest instead of just taking the lock, since faults can still be
// added while they run.
std::vector<TileFault> SimulatedDevice::faults() const {
  auto lock = quiescent_lock();
  return faults_;
}
// A tile that was never created answers 0, and asking does not create it.
std::uint64_t SimulatedDevice::tile_cycles(std::uint16_t tile) const {
  auto lock = quiescent_lock();
  const Tile* t = find_tile(tile);
  return t == nullptr ? 0 : t->cycles;
}

}  // namespace zur_sim::device
