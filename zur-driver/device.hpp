// The user-space handle of one ZUR device: it owns the open device node and
// its mapped 512 KiB register window (through a backend), and offers the
// register-level services the loader, the host session and the diagnostics
// are built from. Dropping it unmaps the window and closes the node without
// writing to the device. Register access does not change the handle, so it is
// available through a const reference; tile debug operations are serialised.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "zur-driver/backend.hpp"
#include "zur-driver/driver_error.hpp"
#include "zur-driver/tile_exception.hpp"

namespace zur_driver {

// Register offsets of the configuration window.
inline constexpr std::uint32_t REG_CONTROL = 0x2000;
inline constexpr std::uint32_t REG_AUTOLOADER_COMMAND = 0x2068;
inline constexpr std::uint32_t REG_AUTOLOADER_TRANSFER = 0x206C;
inline constexpr std::uint32_t REG_AUTOLOADER_DATA = 0x2070;
inline constexpr std::uint32_t REG_HSP_MARK = 0x302C;
inline constexpr std::uint32_t REG_HSP_ACK = 0x3030;
inline constexpr std::uint32_t REG_HOST_EXCHANGE_ENABLE = 0x3044;
inline constexpr std::uint32_t HOST_EXCHANGE_ENABLE_VALUE = 0x800;
inline constexpr std::uint32_t AUTOLOADER_BUSY = 0x100;
inline constexpr std::uint32_t MAX_REGISTER_OFFSET = 0x7FFFC;

// Requests to the kernel driver, as the program passes them.
inline constexpr unsigned long REQ_ATTACH = 0xC008ED0A;
inline constexpr unsigned long REQ_SET_ID = 0xC008ED0E;
inline constexpr unsigned long REQ_STOP_MONITORING = 0xED22;
inline constexpr unsigned long REQ_ICU_MAILBOX = 0xC008ED1F;
inline constexpr unsigned long REQ_START_MONITORING = 0xED23;
inline constexpr unsigned long REQ_ACCUMULATE_ERRORS = 0xED24;
inline constexpr unsigned long REQ_NOTIFY_RESET = 0x4004ED2D;
inline constexpr unsigned long REQ_SET_SECONDARY_ID = 0x4008ED2F;
inline constexpr unsigned long REQ_ATTACH_HOST_BUFFER = 0xC008ED0B;
inline constexpr unsigned long REQ_DETACH_HOST_BUFFER = 0xC008ED0C;
inline constexpr unsigned long REQ_DETACH_ALL_HOST_BUFFERS = 0xED12;

// The ICU reset request word and the word the reply must carry at byte 2.
inline constexpr std::uint32_t ICU_RESET_REQUEST = 0x4078020E;
inline constexpr std::uint16_t ICU_RESET_REPLY = 0x4078;

// The argument record of the ICU mailbox request: addresses of the 20-byte
// request and of the 20-byte reply the kernel fills.
struct IcuMailboxTransaction {
  std::uint64_t request_address;
  std::uint64_t reply_address;
};
inline constexpr std::size_t ICU_MESSAGE_BYTES = 20;

// The argument record of a host buffer attachment.
struct HostBufferAttachment {
  std::uint32_t id;
  std::uint32_t size;
  std::uint64_t address;
};

// The time source of the device's waits; tests replace it so that a timeout
// does not take real time.
struct DeviceClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::nanoseconds)> sleep;

  static DeviceClock system();
  // The clock of a device opened through `backend`: the device's own time
  // when the backend reports one (a simulated device, which runs far slower
  // than the device it models, so that a wait measures the device and not
  // how busy the host is), else the host's clock.
  static DeviceClock of(const Backend& backend);
};

class Device;
// Runs while the host waits for an acknowledgement: success keeps waiting, an
// error abandons the wait with that error.
using PollCallback = std::function<std::expected<void, DriverError>(const Device&)>;

// Blocks in the calling thread every signal but SIGINT, SIGTERM, SIGHUP and
// SIGQUIT, so that no handler ever runs in the middle of a device sequence on
// the thread that drives the device. The four requests to end the run stay as
// the caller had them: their action ends the process, which interrupts
// nothing that would resume, and the threads started after this one (which
// inherit its mask) may be none at all, so that no other thread would take
// them.
std::expected<void, DriverError> block_device_interrupt_signals();

class Device {
 public:
  Device(Device&&) noexcept = default;
  Device& operator=(Device&&) noexcept;
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
  ~Device();

  // Opens the node (or the simulated device for "sim:z600"), maps the window
  // and attaches to the kernel driver.
  static std::expected<Device, DriverError> open(std::string_view path);

  // The reset handshake with the kernel driver.
  std::expected<void, DriverError> initialize() const;
  // Applies a captured "ZURCFG1" configuration image and clears both HSP registers.
  std::expected<void, DriverError> replay_configuration(std::span<const std::uint8_t> image) const;

  // One validated register access: offsets are multiples of 4 up to 0x7FFFC.
  std::expected<std::uint32_t, DriverError> read_config(std::uint32_t offset) const;
  std::expected<void, DriverError> write_config(std::uint32_t offset, std::uint32_t value) const;

  // Writes the host mark register and reads it back once.
  std::expected<void, DriverError> set_mark(std::uint32_t mark) const;
  // Writes one of the two HSP registers and reads it back once.
  std::expected<void, DriverError> write_sync_mark(std::uint32_t reg, std::uint32_t mark) const;
  // Waits until the low 16 bits of `reg` equal `expected`.
  std::expected<void, DriverError> wait_mark(std::uint32_t reg, std::uint32_t expected,
                                             std::chrono::nanoseconds timeout) const;
  // Waits up to `timeout` (10 s unless given) for the acknowledgement
  // register to read 0, calling `callback` after every read that does not.
  std::expected<void, DriverError> wait_mark_poll(std::chrono::nanoseconds interval, const PollCallback& callback,
                                                  std::chrono::nanoseconds timeout = std::chrono::seconds(10)) const;

  // Registers a host memory range with the kernel driver under `id`.
  std::expected<void, DriverError> attach_buffer(std::uint32_t id, std::uint64_t address, std::uint64_t size) const;
  // Detaches one host buffer; the kernel's answer is never checked.
  void detach_buffer(std::uint32_t id) const;
  // Detaches every host buffer of this device.
  std::expected<void, DriverError> detach_all_buffers() const;

  // The hardware autoloader: wait until idle, and write one boot image into
  // the first `tiles` tiles.
  std::expected<void, DriverError> wait_autoloader() const;
  std::expected<void, DriverError> initialize_tile_memory(std::uint32_t tiles, std::span<const std::uint8_t> image) const;

  // Raw register access for offsets the driver itself fixed.
  std::uint32_t read_register(std::uint32_t offset) const { return backend_.read32(offset); }
  void write_register(std::uint32_t offset, std::uint32_t value) const { backend_.write32(offset, value); }

  // Tile debug access through each tile's debug block; tiles below 5120,
  // contexts 0 (supervisor) to 6.
  std::expected<std::uint32_t, DriverError> tile_context_state(std::uint16_t tile, std::uint32_t context) const;
  std::expected<std::pair<std::uint32_t, std::uint32_t>, DriverError> tile_exchange_state(std::uint16_t tile) const;
  std::expected<TileExchangeReceiveError, DriverError> tile_exchange_receive_error(std::uint16_t tile) const;
  std::expected<void, DriverError> clear_tile_exception(std::uint16_t tile, std::uint32_t context) const;
  std::expected<std::uint32_t, DriverError> read_tile_context_status(std::uint16_t tile, std::uint32_t context) const;
  std::expected<std::uint32_t, DriverError> read_tile_program_counter(std::uint16_t tile, std::uint32_t context) const;
  std::expected<std::uint32_t, DriverError> read_tile_m_register(std::uint16_t tile, std::uint32_t context,
                                                                 std::uint32_t reg) const;
  std::expected<std::uint32_t, DriverError> read_tile_word(std::uint16_t tile, std::uint32_t address) const;
  std::expected<void, DriverError> write_tile_word_from_stopped_context(std::uint16_t tile, std::uint32_t context,
                                                                        std::uint32_t address,
                                                                        std::uint32_t value) const;
  std::expected<std::vector<std::uint32_t>, DriverError> read_tile_words_from_inactive_context(
      std::uint16_t tile, std::uint32_t context, std::uint32_t start, std::uint32_t count) const;
  std::expected<std::vector<std::uint32_t>, DriverError> read_tile_words_at_addresses_from_inactive_context(
      std::uint16_t tile, std::uint32_t context, std::span<const std::uint32_t> addresses) const;

  // Replaces the time source of every wait.
  void set_clock(DeviceClock clock) { clock_ = std::move(clock); }
  const DeviceClock& clock() const { return clock_; }

 private:
  explicit Device(Backend backend);

  std::expected<void, DriverError> issue(unsigned long request, unsigned long argument, const char* operation) const;
  // A timed poll of the HSP register that logs its trace events.
  std::expected<void, DriverError> wait_low_half(std::uint32_t reg, std::uint32_t expected,
                                                 std::chrono::nanoseconds timeout, std::chrono::nanoseconds interval,
                                                 const PollCallback* callback) const;

  // Tile debug building blocks; callers hold the debug lock.
  std::expected<void, DriverError> execute_tile_instruction(std::uint16_t tile, std::uint32_t context,
                                                            std::uint32_t instruction) const;
  std::expected<std::uint32_t, DriverError> read_tile_word_from_context(std::uint16_t tile, std::uint32_t context,
                                                                        std::uint32_t address) const;
  std::expected<void, DriverError> write_tile_word(std::uint16_t tile, std::uint32_t context, std::uint32_t address,
                                                   std::uint32_t value) const;
  std::expected<std::uint32_t, DriverError> read_tile_word_without_save(std::uint16_t tile, std::uint32_t context,
                                                                        std::uint32_t address) const;
  std::expected<void, DriverError> restore_tile_m01(std::uint16_t tile, std::uint32_t context, std::uint32_t m0,
                                                    std::uint32_t m1) const;
  std::expected<std::uint32_t, DriverError> read_context_special(std::uint16_t tile, std::uint32_t context,
                                                                 std::uint32_t load_instruction) const;
  // Stops the context unless it is stopped already, runs `act`, then puts the
  // stop requests back and releases the context if the stop was its own.
  template <class T, class Act>
  std::expected<T, DriverError> with_stopped_context(std::uint16_t tile, std::uint32_t context, Act&& act) const;
  std::expected<std::uint32_t, DriverError> request_stop(std::uint16_t tile, std::uint32_t context) const;
  void withdraw_stop(std::uint16_t tile, std::uint32_t context, std::uint32_t saved_requests) const;

  Backend backend_;
  bool open_ = true;
  DeviceClock clock_;
  // Tile debug operations come from the main thread and from a watchdog thread.
  std::unique_ptr<std::mutex> debug_mutex_;
};

}  // namespace zur_driver
