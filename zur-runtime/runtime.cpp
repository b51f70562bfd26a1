/*
 * Turns driver calls into runtime results: each step runs only if the previous one succeeded, and
 * a driver error is wrapped and returned at once. Opening yields a configured device, which
 * loading and host sessions then use.
 */
#include "zur-runtime/runtime.hpp"

#include "zur-driver/loader.hpp"

namespace zur_runtime {
namespace {

std::unexpected<RuntimeError> wrap(zur_driver::DriverError error) {
  return std::unexpected(RuntimeError::from_driver(std::move(error)));
}

}  // namespace

std::expected<Runtime, RuntimeError> Runtime::open(std::string_view device_path,
                                                   std::span<const std::uint8_t> configuration) {
  if (auto r = zur_driver::block_device_interrupt_signals(); !r) return wrap(r.error());
  auto device = zur_driver::Device::open(device_path);
  if (!device) return wrap(device.error());
  // A failed reset or replay drops the device before the error returns.
  if (auto r = device->initialize(); !r) return wrap(r.error());
  if (auto r = device->replay_configuration(configuration); !r) return wrap(r.error());
  // Reached only after reset and replay succeed, so a Runtime never holds a device that skipped
  // either.
  return Runtime(std::make_unique<zur_driver::Device>(std::move(*device)));
}

std::expected<void, RuntimeError> Runtime::load(const zur_package::Application& application,
                                                std::span<const std::uint8_t> bootloader_file,
                                                std::uint32_t initial_mark) const {
  {
    // The inner block destroys the loader before the configuration writes begin.
    auto loader = zur_driver::Loader::create(*device_, bootloader_file);
    if (!loader) return wrap(loader.error());
    if (auto r = loader->load(application, initial_mark); !r) return wrap(r.error());
  }
  // The configuration writes reach the device only after the initial synchronisation.
  for (const auto& write : application.device_config_writes) {
    // Stops at the first failed write; earlier writes stay in effect and later ones are not
    // attempted.
    if (auto r = device_->write_config(write.offset, write.value); !r) return wrap(r.error());
  }
  return {};
}

std::expected<zur_driver::HostSession, RuntimeError> Runtime::host_session(
    const zur_package::Application& application) const {
  // The session refers to the device behind the pointer, so this runtime must outlive it.
  auto session = zur_driver::HostSession::create(*device_, application.host_exchange);
  if (!session) return wrap(session.error());
  return std::move(*session);
}

}  // namespace zur_runtime
