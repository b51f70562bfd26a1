// The thin layer the test driver and the diagnostics reach a device through:
// open, reset and configure it in one call, put a package on it, and create
// host sessions for the package's calls. A runtime owns the opened device;
// dropping it unmaps the register window and closes the device. Host sessions
// borrow the device and must be dropped before the runtime.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>

#include "zur-driver/device.hpp"
#include "zur-driver/host_session.hpp"
#include "zur-package/application.hpp"
#include "zur-runtime/runtime_error.hpp"

namespace zur_runtime {

class Runtime {
 public:
  // Blocks every signal of the calling thread but those that end a run
  // (SIGINT, SIGTERM, SIGHUP, SIGQUIT), opens the device, resets it
  // and replays the captured "ZURCFG1" configuration.
  static std::expected<Runtime, RuntimeError> open(std::string_view device_path,
                                                   std::span<const std::uint8_t> configuration);

  // Loads the bootloader and the tile images (an initial mark of 0 means the
  // tile count / 64), then applies the package's configuration writes.
  std::expected<void, RuntimeError> load(const zur_package::Application& application,
                                         std::span<const std::uint8_t> bootloader_file,
                                         std::uint32_t initial_mark) const;

  // A session over a copy of the package's host exchange.
  std::expected<zur_driver::HostSession, RuntimeError> host_session(
      const zur_package::Application& application) const;

  const zur_driver::Device& device() const { return *device_; }
  zur_driver::Device& device() { return *device_; }

 private:
  explicit Runtime(std::unique_ptr<zur_driver::Device> device) : device_(std::move(device)) {}

  // Held by pointer so sessions keep a stable borrow when the runtime moves.
  std::unique_ptr<zur_driver::Device> device_;
};

}  // namespace zur_runtime
