// The driver's one way to reach a device: open the node, map the 512 KiB
// register window, issue requests to the kernel driver, read and write 32-bit
// registers, unmap and close. The Linux implementation serves real device
// nodes; a simulated device registers itself for the path "sim:z600", so the
// driver never depends on it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace zur_driver {

// The device path that selects the registered simulated device.
inline constexpr std::string_view SIMULATED_DEVICE_PATH = "sim:z600";
// Size of the configuration register window.
inline constexpr std::uint32_t REGISTER_WINDOW_BYTES = 0x80000;

// The operations of one backend over its own state. Calls returning int give
// 0 on success and an errno value on failure.
struct BackendOps {
  int (*open)(void* state, const char* path);
  int (*map_window)(void* state);
  int (*ioctl)(void* state, unsigned long request, unsigned long argument);
  std::uint32_t (*read32)(void* state, std::uint32_t offset);
  void (*write32)(void* state, std::uint32_t offset, std::uint32_t value);
  void (*unmap_window)(void* state);
  void (*close)(void* state);
  void (*destroy)(void* state);
  // The device's own time in nanoseconds, for a device that does not keep
  // pace with the host's clock (one that is simulated): the host's waits on
  // it measure this time. Null for a device that runs in real time, whose
  // waits use the host's clock.
  std::int64_t (*device_nanoseconds)(void* state) = nullptr;
  // What the device could not do when its last failed call failed, beyond
  // the errno (a simulated device whose thread the system refused); empty
  // when it has nothing to add. Null for a device node, whose errno says all.
  std::string (*refusal)(void* state) = nullptr;
};

// Owns one backend's state; move-only. Register offsets reaching the backend
// have been validated by the caller.
class Backend {
 public:
  Backend(const BackendOps* ops, void* state) : ops_(ops), state_(state) {}
  Backend(Backend&& other) noexcept : ops_(other.ops_), state_(other.state_) { other.ops_ = nullptr; }
  Backend& operator=(Backend&& other) noexcept;
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;
  ~Backend();

  explicit operator bool() const { return ops_ != nullptr; }

  int open(const char* path) const { return ops_->open(state_, path); }
  int map_window() const { return ops_->map_window(state_); }
  int ioctl(unsigned long request, unsigned long argument) const { return ops_->ioctl(state_, request, argument); }
  std::uint32_t read32(std::uint32_t offset) const { return ops_->read32(state_, offset); }
  void write32(std::uint32_t offset, std::uint32_t value) const { ops_->write32(state_, offset, value); }
  void unmap_window() const { ops_->unmap_window(state_); }
  void close() const { ops_->close(state_); }
  // A reading of the device's own time, or an empty function when the device
  // runs in real time; valid while this backend's state lives.
  std::function<std::chrono::nanoseconds()> device_time() const;
  // `BackendOps::refusal`, or empty.
  std::string refusal() const;

 private:
  const BackendOps* ops_;
  void* state_;
};

// Makes the simulated device's backend; registered by whoever links it.
using SimulatedBackendFactory = Backend (*)();

// Registers (or, with nullptr, withdraws) the backend behind "sim:z600",
// which maps up to `mapped_bytes` of the process's address space for a
// device's memory as it runs a package.
void register_simulated_backend(SimulatedBackendFactory factory, std::uint64_t mapped_bytes = 0);

// The address space the registered simulated device maps at most for a
// run, so that a process under an address-space limit can leave it room
// before the device is opened; 0 when none is registered.
std::uint64_t simulated_device_mapped_bytes();

// Whether `path` selects the simulated device: "sim:z600" alone or followed
// by "," and the simulated device's options.
bool is_simulated_device_path(std::string_view path);

// The backend for a device path: the registered simulated one for "sim:z600",
// alone or followed by "," and options of the simulated device (which parses
// them when it is opened), the Linux device node backend for every other path
// (and for those when nothing is registered, where opening then fails).
Backend select_backend(std::string_view path);

// The backend of a real device node.
Backend linux_backend();

}  // namespace zur_driver
