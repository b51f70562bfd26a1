/*
 * Reaches a device through a table of plain functions over an opaque state pointer. The Linux
 * table wraps the system calls and the register accesses around a heap-allocated LinuxDevice,
 * which Backend deletes through the table's destroy entry. Path selection chooses between that
 * table and a factory held in a process-wide atomic. Destroying a Linux backend frees only its
 * state, so the window has to be unmapped and the node closed before that.
 */
#include "zur-driver/backend.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace zur_driver {
namespace {

std::atomic<SimulatedBackendFactory> simulated_factory{nullptr};
std::atomic<std::uint64_t> simulated_mapped_bytes{0};

// A device node opened read-write and its mapped register window.
struct LinuxDevice {
  int fd = -1;
  void* window = nullptr;
};

LinuxDevice& linux_state(void* state) { return *static_cast<LinuxDevice*>(state); }

int linux_open(void* state, const char* path) {
  int fd = ::open(path, O_RDWR | O_CLOEXEC);
  // The state keeps fd at -1 on failure, so a later close does nothing.
  if (fd < 0) return errno;
  linux_state(state).fd = fd;
  return 0;
}

int linux_map(void* state) {
  auto& d = linux_state(state);
  void* window = ::mmap(nullptr, REGISTER_WINDOW_BYTES, PROT_READ | PROT_WRITE, MAP_SHARED, d.fd, 0);
  // mmap reports failure as MAP_FAILED, which is not null; storing it would make linux_unmap take
  // it for a real window.
  if (window == MAP_FAILED) return errno;
  d.window = window;
  return 0;
}

int linux_ioctl(void* state, unsigned long request, unsigned long argument) {
  // Only a negative result is an error; a positive one is folded into 0.
  return ::ioctl(linux_state(state).fd, request, argument) < 0 ? errno : 0;
}

// Registers are single 32-bit volatile accesses, never combined or split.
std::uint32_t linux_read32(void* state, std::uint32_t offset) {
  auto* base = static_cast<volatile std::uint8_t*>(linux_state(state).window);
  return *reinterpret_cast<volatile std::uint32_t*>(base + offset);
}

void linux_write32(void* state, std::uint32_t offset, std::uint32_t value) {
  auto* base = static_cast<volatile std::uint8_t*>(linux_state(state).window);
  *reinterpret_cast<volatile std::uint32_t*>(base + offset) = value;
}

void linux_unmap(void* state) {
  auto& d = linux_state(state);
  if (d.window != nullptr) ::munmap(d.window, REGISTER_WINDOW_BYTES);
  d.window = nullptr;
}

void linux_close(void* state) {
  auto& d = linux_state(state);
  if (d.fd >= 0) ::close(d.fd);
  d.fd = -1;
}

void linux_destroy(void* state) { delete static_cast<LinuxDevice*>(state); }

// A device node runs in real time: its waits use the host's clock.
constexpr BackendOps kLinuxOps{linux_open,    linux_map,   linux_ioctl, linux_read32, linux_write32,
                               linux_unmap,   linux_close, linux_destroy, nullptr};

}  // namespace

Backend& Backend::operator=(Backend&& other) noexcept {
  if (this != &other) {
    if (ops_ != nullptr) ops_->destroy(state_);
    ops_ = other.ops_;
    state_ = other.state_;
    // Emptying the source keeps its destructor from destroying the state a second time.
    other.ops_ = nullptr;
  }
  return *this;
}

std::function<std::chrono::nanoseconds()> Backend::device_time() const {
  if (ops_ == nullptr || ops_->device_nanoseconds == nullptr) return {};
  // Captures the two pointers and not `this`, so the function still works after the Backend has
  // been moved.
  return [ops = ops_, state = state_] { return std::chrono::nanoseconds(ops->device_nanoseconds(state)); };
}

std::string Backend::refusal() const {
  if (ops_ == nullptr || ops_->refusal == nullptr) return {};
  return ops_->refusal(state_);
}

Backend::~Backend() {
  if (ops_ != nullptr) ops_->destroy(state_);
}

void register_simulated_backend(SimulatedBackendFactory factory, std::uint64_t mapped_bytes) {
  // The size is stored before the factory, so a thread that sees a new factory does not then read
  // the size from before it.
  simulated_mapped_bytes.store(factory != nullptr ? mapped_bytes : 0);
  simulated_factory.store(factory);
}

std::uint64_t simulated_device_mapped_bytes() { return simulated_mapped_bytes.load(); }

Backend linux_backend() { return Backend(&kLinuxOps, new LinuxDevice{}); }

bool is_simulated_device_path(std::string_view path) {
  // The character after the prefix decides: "sim:z600,x" matches, "sim:z6001" does not.
  return path.starts_with(SIMULATED_DEVICE_PATH) &&
         (path.size() == SIMULATED_DEVICE_PATH.size() || path[SIMULATED_DEVICE_PATH.size()] == ',');
}

Backend select_backend(std::string_view path) {
  if (is_simulated_device_path(path)) {
    // Loaded once, so the pointer tested is the pointer called even if the factory is withdrawn
    // meanwhile.
    if (auto factory = simulated_factory.load(); factory != nullptr) return factory();
  }
  return linux_backend();
}

}  // namespace zur_driver
