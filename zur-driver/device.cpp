/*
 * Drives one device through its backend, with kernel requests for setup and host buffers and
 * 32-bit register accesses for the rest. Opening hands the backend to a Device only once the node
 * is open and mapped, and from then on the destructor undoes both. A sequence of several steps
 * returns at its first failure and leaves the earlier steps in effect. Waits poll a register
 * against a deadline taken from clock_, which follows the device's own time where the backend
 * offers one.
 */
#include "zur-driver/device.hpp"

#include <pthread.h>
#include <signal.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "zur-common/log.hpp"

namespace zur_driver {
namespace {

using namespace std::chrono_literals;
using zur_common::log::field;
using zur_common::log::field_raw;

constexpr const char* kTarget = "zur_driver";
constexpr std::array<std::uint8_t, 8> kConfigMagic{'Z', 'U', 'R', 'C', 'F', 'G', '1', 0};
constexpr auto kPollSleep = 100us;
constexpr auto kAutoloaderTimeout = 2s;

// Builds the word byte by byte, so neither alignment nor the host's byte order matters: 02 01 00
// 00 gives 0x102. The caller makes sure that four bytes are there from `at` on.
std::uint32_t le32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[at + 2]) << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

// The highest offset is the last whole word of the window: 0x7FFFC + 4 is 0x80000, its size.
bool valid_offset(std::uint32_t offset) { return offset % 4 == 0 && offset <= MAX_REGISTER_OFFSET; }

DriverError bad_offset(std::uint32_t offset) {
  return DriverError::invalid(fmt::format("configuration offset 0x{:x}", offset));
}

std::string hex(std::uint32_t v) { return fmt::format("0x{:x}", v); }

// Ctrl-C, termination, a closed terminal and Ctrl-\: each must end a run
// waiting on the device at once, as it ends the build before it.
constexpr std::array<int, 4> kRequestsToEndTheRun{SIGINT, SIGTERM, SIGHUP, SIGQUIT};

}  // namespace

DeviceClock DeviceClock::system() {
  return DeviceClock{[] { return std::chrono::steady_clock::now(); },
                     [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); }};
}

DeviceClock DeviceClock::of(const Backend& backend) {
  auto device_time = backend.device_time();
  if (!device_time) return system();
  // Only `now` follows the device; `sleep` still blocks for host time. A deadline is thus counted
  // in device time while the pause between two polls is not. The captured function is valid only
  // as long as the backend's state lives.
  return DeviceClock{[device_time] {
                       return std::chrono::steady_clock::time_point(
                           std::chrono::duration_cast<std::chrono::steady_clock::duration>(device_time()));
                     },
                     [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); }};
}

std::expected<void, DriverError> block_device_interrupt_signals() {
  sigset_t all;
  sigfillset(&all);
  for (int request : kRequestsToEndTheRun) sigdelset(&all, request);
  // SIG_BLOCK adds to the thread's mask, so signals blocked earlier stay blocked. The call returns
  // its error number instead of setting errno.
  if (int rc = pthread_sigmask(SIG_BLOCK, &all, nullptr); rc != 0) {
    return std::unexpected(DriverError::io("block device interrupt signals", rc));
  }
  return {};
}

// The clock is made from backend_, as the parameter has been moved from by then; this relies on
// backend_ being declared before clock_. The mutex lives on the heap because a std::mutex cannot
// move and Device must.
Device::Device(Backend backend)
    : backend_(std::move(backend)), clock_(DeviceClock::of(backend_)), debug_mutex_(std::make_unique<std::mutex>()) {}

// Unmaps and closes the current device first, since assigning a Backend only destroys the old
// state. The source keeps open_ as it was, but its emptied backend_ makes its destructor skip the
// release.
Device& Device::operator=(Device&& other) noexcept {
  if (this != &other) {
    if (backend_ && open_) {
      backend_.unmap_window();
      backend_.close();
    }
    backend_ = std::move(other.backend_);
    open_ = other.open_;
    clock_ = std::move(other.clock_);
    debug_mutex_ = std::move(other.debug_mutex_);
  }
  return *this;
}

Device::~Device() {
  if (backend_ && open_) {
    backend_.unmap_window();
    backend_.close();
  }
}

std::expected<Device, DriverError> Device::open(std::string_view path) {
  ZUR_LOG(Info, kTarget, "opening ZUR device", field("path", path));
  // A C string ends at its first NUL, so the system would open a shorter path than the one given.
  if (path.find('\0') != std::string_view::npos) return std::unexpected(DriverError::invalid("NUL in path"));
  std::string system_path(path);

  Backend backend = select_backend(path);
  if (int err = backend.open(system_path.c_str()); err != 0) {
    return std::unexpected(DriverError::io("open ZUR device", err));
  }
  if (int err = backend.map_window(); err != 0) {
    // No Device owns the backend yet, so the node has to be closed by hand here.
    backend.close();
    return std::unexpected(DriverError::io("map configuration BAR", err));
  }
  // From here the device's destructor unmaps and closes on every failure.
  Device device(std::move(backend));
  if (auto r = device.issue(REQ_ATTACH, 0, "attach ZUR"); !r) return std::unexpected(r.error());
  if (auto r = device.issue(REQ_SET_ID, 0, "set ZUR ID"); !r) return std::unexpected(r.error());
  ZUR_LOG(Info, kTarget, "ZUR device attached", field("path", path));
  return device;
}

std::expected<void, DriverError> Device::issue(unsigned long request, unsigned long argument,
                                               const char* operation) const {
  if (int err = backend_.ioctl(request, argument); err != 0) {
    // Asked for right after the failure, because the text describes the last failed call.
    const std::string why = backend_.refusal();
    return std::unexpected(DriverError::io(why.empty() ? std::string(operation) : fmt::format("{}: {}", operation, why), err));
  }
  return {};
}

// Monitoring is stopped around the reset and starts again only after the reply has been checked,
// so a failed reset returns without restarting it.
std::expected<void, DriverError> Device::initialize() const {
  ZUR_LOG(Info, kTarget, "initializing ZUR device");
  if (auto r = issue(REQ_STOP_MONITORING, 0, "stop monitoring"); !r) return r;

  std::array<std::uint8_t, ICU_MESSAGE_BYTES> request{};
  std::array<std::uint8_t, ICU_MESSAGE_BYTES> reply{};
  // Low byte first: 0x4078020E goes out as 0E 02 78 40, and the other 16 bytes stay zero.
  for (int i = 0; i < 4; ++i) request[i] = static_cast<std::uint8_t>(ICU_RESET_REQUEST >> (8 * i));
  // The record carries only addresses, so both arrays must stay alive until the request returns.
  IcuMailboxTransaction transaction{reinterpret_cast<std::uintptr_t>(request.data()),
                                    reinterpret_cast<std::uintptr_t>(reply.data())};
  if (auto r = issue(REQ_ICU_MAILBOX, reinterpret_cast<std::uintptr_t>(&transaction), "ICU mailbox transaction"); !r) {
    return r;
  }
  // Also low byte first: 78 40 at bytes 2 and 3 gives 0x4078.
  auto answer = static_cast<std::uint16_t>(reply[2] | reply[3] << 8);
  if (answer != ICU_RESET_REPLY) return std::unexpected(DriverError::invalid("unexpected ICU reset response"));

  if (auto r = issue(REQ_START_MONITORING, 0, "start monitoring"); !r) return r;
  if (auto r = issue(REQ_ACCUMULATE_ERRORS, 0, "accumulate errors"); !r) return r;
  if (auto r = issue(REQ_NOTIFY_RESET, 0, "notify reset"); !r) return r;
  // The request declares an 8-byte argument: hand it a whole zeroed 64-bit
  // value so the kernel never reads past our variable.
  std::uint64_t secondary_id = 0;
  if (auto r = issue(REQ_SET_SECONDARY_ID, reinterpret_cast<std::uintptr_t>(&secondary_id), "set secondary ZUR ID");
      !r) {
    return r;
  }
  ZUR_LOG(Info, kTarget, "ZUR device initialized");
  return {};
}

std::expected<void, DriverError> Device::replay_configuration(std::span<const std::uint8_t> image) const {
  // The header is 12 bytes, eight of magic and four of count. The length is tested first so that
  // the comparison and the read of the count stay inside the image.
  if (image.size() < 12 || !std::equal(kConfigMagic.begin(), kConfigMagic.end(), image.begin())) {
    return std::unexpected(DriverError::invalid("bad configuration image"));
  }
  std::uint32_t count = le32(image, 8);
  ZUR_LOG(Info, kTarget, "replaying device configuration", field("register_writes", count));
  // The 64-bit product cannot wrap. In 32 bits a count of 0x20000000 would give 0 and let a bare
  // 12-byte header pass, and the loop would then read far past its end.
  if (image.size() != 12 + 8 * std::uint64_t{count}) {
    return std::unexpected(DriverError::invalid("bad configuration image size"));
  }

  std::uint64_t skipped = 0;
  for (std::uint32_t k = 0; k < count; ++k) {
    // Record k holds its offset at 12 + 8k and its value four bytes on: for k = 2, at 28 and 32.
    std::uint32_t offset = le32(image, 12 + 8 * std::size_t{k});
    std::uint32_t value = le32(image, 16 + 8 * std::size_t{k});
    // The captured HSP protocol writes belong to the capture's session, not ours.
    if (offset == REG_HSP_MARK || offset == REG_HSP_ACK) {
      ++skipped;
      continue;
    }
    // Offsets are checked one by one as the replay goes, so a bad record ends it with the earlier
    // writes already applied.
    if (!valid_offset(offset)) return std::unexpected(bad_offset(offset));
    backend_.write32(offset, value);
    (void)backend_.read32(REG_CONTROL);
  }

  for (std::uint32_t reg : {REG_HSP_MARK, REG_HSP_ACK}) {
    backend_.write32(reg, 0);
    // Only the low 16 bits have to read 0, the same half that the waits compare.
    std::uint32_t observed = backend_.read32(reg) & 0xFFFF;
    if (observed != 0) {
      return std::unexpected(
          DriverError::invalid(fmt::format("HSP register 0x{:x} did not clear: observed {}", reg, observed)));
    }
  }
  ZUR_LOG(Debug, kTarget, "discarded captured HSP protocol writes", field("skipped_host_sync_writes", skipped));
  return {};
}

std::expected<std::uint32_t, DriverError> Device::read_config(std::uint32_t offset) const {
  if (!valid_offset(offset)) return std::unexpected(bad_offset(offset));
  return backend_.read32(offset);
}

std::expected<void, DriverError> Device::write_config(std::uint32_t offset, std::uint32_t value) const {
  if (!valid_offset(offset)) return std::unexpected(bad_offset(offset));
  backend_.write32(offset, value);
  return {};
}

std::expected<void, DriverError> Device::set_mark(std::uint32_t mark) const {
  return write_sync_mark(REG_HSP_MARK, mark);
}

std::expected<void, DriverError> Device::write_sync_mark(std::uint32_t reg, std::uint32_t mark) const {
  // The waits compare 16 bits, so a mark of 0x10000 would look like 0 to them.
  if (mark >= 0x10000) return std::unexpected(DriverError::invalid("HSP mark out of range"));
  if (reg != REG_HSP_MARK && reg != REG_HSP_ACK) {
    return std::unexpected(
        DriverError::invalid(fmt::format("0x{:x} is not an HSP synchronization control register", reg)));
  }
  backend_.write32(reg, mark);
  (void)backend_.read32(reg);
  return {};
}

// Each round reads, compares, calls back, checks the deadline and then sleeps. The register is
// therefore read at least once even with a timeout of zero, a match found after the deadline still
// succeeds, and an error from the callback wins over a timeout in the same round. `expected` must
// fit in 16 bits to be matched.
std::expected<void, DriverError> Device::wait_low_half(std::uint32_t reg, std::uint32_t expected,
                                                       std::chrono::nanoseconds timeout,
                                                       std::chrono::nanoseconds interval,
                                                       const PollCallback* callback) const {
  ZUR_LOG(Trace, kTarget, "waiting for HSP mark", field_raw("register", hex(reg)), field("expected", expected),
          field("timeout_ms", std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count()));
  auto deadline = clock_.now() + timeout;
  if (!valid_offset(reg)) return std::unexpected(bad_offset(reg));
  for (;;) {
    std::uint32_t observed = backend_.read32(reg) & 0xFFFF;
    if (observed == expected) {
      ZUR_LOG(Trace, kTarget, "observed HSP mark", field_raw("register", hex(reg)), field("observed", observed));
      return {};
    }
    if (callback != nullptr && *callback) {
      if (auto r = (*callback)(*this); !r) return r;
    }
    if (clock_.now() >= deadline) {
      return std::unexpected(DriverError::timeout(
          fmt::format("HSP register 0x{:x}: expected {}, observed {}", reg, expected, observed)));
    }
    // An interval of zero polls without a pause.
    if (interval.count() > 0) clock_.sleep(interval);
  }
}

std::expected<void, DriverError> Device::wait_mark(std::uint32_t reg, std::uint32_t expected,
                                                   std::chrono::nanoseconds timeout) const {
  return wait_low_half(reg, expected, timeout, kPollSleep, nullptr);
}

std::expected<void, DriverError> Device::wait_mark_poll(std::chrono::nanoseconds interval, const PollCallback& callback,
                                                        std::chrono::nanoseconds timeout) const {
  return wait_low_half(REG_HSP_ACK, 0, timeout, interval, &callback);
}

std::expected<void, DriverError> Device::attach_buffer(std::uint32_t id, std::uint64_t address,
                                                       std::uint64_t size) const {
  // The record's size field has 32 bits: 4 GiB would be cut to 0, so 0xFFFFFFFF is the largest
  // size that passes.
  if (size >= (std::uint64_t{1} << 32)) return std::unexpected(DriverError::invalid("host buffer too large"));
  if (size == 0) return std::unexpected(DriverError::invalid("empty host buffer"));
  HostBufferAttachment record{id, static_cast<std::uint32_t>(size), address};
  return issue(REQ_ATTACH_HOST_BUFFER, reinterpret_cast<std::uintptr_t>(&record), "attach host buffer");
}

// The id itself is the argument here, not the address of a record as in attaching.
void Device::detach_buffer(std::uint32_t id) const { (void)backend_.ioctl(REQ_DETACH_HOST_BUFFER, id); }

std::expected<void, DriverError> Device::detach_all_buffers() const {
  return issue(REQ_DETACH_ALL_HOST_BUFFERS, 0, "detach all host buffers");
}

std::expected<void, DriverError> Device::wait_autoloader() const {
  auto deadline = clock_.now() + kAutoloaderTimeout;
  // The deadline is looked at only while the busy bit is set, so an idle autoloader returns at
  // once without sleeping.
  while ((backend_.read32(REG_AUTOLOADER_COMMAND) & AUTOLOADER_BUSY) != 0) {
    if (clock_.now() >= deadline) return std::unexpected(DriverError::timeout("hardware autoloader"));
    clock_.sleep(kPollSleep);
  }
  return {};
}

std::expected<void, DriverError> Device::initialize_tile_memory(std::uint32_t tiles,
                                                                std::span<const std::uint8_t> image) const {
  // The image must be one to four whole pages of 1024 bytes, so that the word loop leaves no
  // remainder and the page count is exact.
  if (tiles < 1 || tiles > 2048 || image.empty() || image.size() > 4096 || image.size() % 1024 != 0) {
    return std::unexpected(DriverError::invalid("invalid autoloader memory initialization"));
  }
  auto pages = static_cast<std::uint32_t>(image.size() / 1024);
  backend_.write32(REG_AUTOLOADER_COMMAND, 0);
  for (std::size_t word = 0; word < image.size() / 4; ++word) {
    backend_.write32(REG_AUTOLOADER_DATA, le32(image, 4 * word));
    // Reads back once every 32 words, which is 128 bytes: a one-page image of 256 words makes 8
    // reads.
    if ((word + 1) % 32 == 0) (void)backend_.read32(REG_AUTOLOADER_COMMAND);
  }
  // At most 4096, the byte count shares no bits with the constant, so the OR acts as a sum: two
  // pages give 0x2000800.
  backend_.write32(REG_AUTOLOADER_TRANSFER, pages * 1024 | 0x2000000);
  backend_.write32(REG_AUTOLOADER_COMMAND, 0x10013F);
  // The second transfer goes through the same two registers, so the first must have ended before
  // they are written again.
  if (auto r = wait_autoloader(); !r) return r;
  backend_.write32(REG_AUTOLOADER_TRANSFER, pages | 0x209C000);
  // At least one tile keeps the unsigned subtraction from wrapping: 1 tile gives 319, 2048 tiles
  // give 1048383.
  backend_.write32(REG_AUTOLOADER_COMMAND, tiles * 512 - 193);
  return wait_autoloader();
}

}  // namespace zur_driver
