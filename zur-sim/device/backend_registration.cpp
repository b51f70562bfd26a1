// Puts the simulated device behind the driver's backend boundary for the
// device path "sim:z600".
#include <mutex>

#include "zur-driver/backend.hpp"
#include "zur-exchange/topology.hpp"
#include "zur-sim/device/tile_memory.hpp"
#include "zur-sim/device/simulated_device.hpp"

namespace zur_sim::device {
namespace {

std::mutex installed_mutex;
std::shared_ptr<SimulatedDevice> installed;

SimulatedDevice& sim(void* state) { return **static_cast<std::shared_ptr<SimulatedDevice>*>(state); }

constexpr zur_driver::BackendOps kSimulatedOps{
    [](void* s, const char* path) { return sim(s).open(path); },
    [](void* s) { return sim(s).map_window(); },
    [](void* s, unsigned long request, unsigned long argument) { return sim(s).ioctl(request, argument); },
    [](void* s, std::uint32_t offset) { return sim(s).read32(offset); },
    [](void* s, std::uint32_t offset, std::uint32_t value) { sim(s).write32(offset, value); },
    [](void* s) { sim(s).unmap_window(); },
    [](void* s) { sim(s).close(); },
    [](void* s) { delete static_cast<std::shared_ptr<SimulatedDevice>*>(s); },
    // The host's waits measure the simulated device's own time.
    [](void* s) -> std::int64_t { return sim(s).elapsed().count(); },
    // A thread the system refused the device is named beside the errno.
    [](void* s) { return sim(s).refusal(); },
};

zur_driver::Backend make_simulated_backend() {
  std::lock_guard lock(installed_mutex);
  // A fresh device follows the options of the paths that open it.
  if (!installed) installed = std::make_shared<SimulatedDevice>(std::nullopt);
  return zur_driver::Backend(&kSimulatedOps, new std::shared_ptr<SimulatedDevice>(installed));
}

}  // namespace

void register_simulated_backend() {
  // A package runs on at most the Z600's tiles, each mapping its SRAM once.
  const std::uint64_t tile_memory = zur_exchange::Topology::z600().tile_count() * std::uint64_t{TileMemory::kBytes};
  zur_driver::register_simulated_backend(make_simulated_backend, tile_memory);
}

void install_device(std::shared_ptr<SimulatedDevice> device) {
  std::lock_guard lock(installed_mutex);
  installed = std::move(device);
}

std::shared_ptr<SimulatedDevice> installed_device() {
  std::lock_guard lock(installed_mutex);
  return installed;
}

}  // namespace zur_sim::device
