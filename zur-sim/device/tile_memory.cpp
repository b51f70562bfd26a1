// Sparse tile SRAM of the simulated device, held per tile in 16 KiB elements
// created on first write, and the tiles themselves, created on first use.
#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "zur-sim/device/simulated_device.hpp"

namespace zur_sim::device {

Tile& SimulatedDevice::tile_state(std::uint16_t tile) {
  auto& slot = tiles_.at(tile);
  if (!slot) slot = std::make_unique<Tile>();
  return *slot;
}

const Tile* SimulatedDevice::find_tile(std::uint16_t tile) const {
  return tile < tiles_.size() ? tiles_[tile].get() : nullptr;
}

void SimulatedDevice::store_sram(std::uint16_t tile, std::uint32_t address, std::span<const std::uint8_t> bytes) {
  if (bytes.size() > 0xFFFFFFFF || !TileMemory::contains(address, static_cast<std::uint32_t>(bytes.size()))) {
    violation(fmt::format("tile {} memory write 0x{:x}..0x{:x} outside SRAM", tile, address,
                          address + bytes.size()));
    return;
  }
  tile_state(tile).memory.write(address, bytes);
}

std::vector<std::uint8_t> SimulatedDevice::sram_bytes(std::uint16_t tile, std::uint32_t address,
                                                      std::size_t length) const {
  std::lock_guard lock(mutex_);
  std::vector<std::uint8_t> out(length, 0);
  const Tile* t = find_tile(tile);
  if (t == nullptr) return out;
  for (std::size_t i = 0; i < length; ++i) {
    auto at = static_cast<std::uint32_t>(address + i);
    if (TileMemory::contains(at, 1)) t->memory.read(at, std::span(out).subspan(i, 1));
  }
  return out;
}

std::uint32_t SimulatedDevice::sram_word(std::uint16_t tile, std::uint32_t address) const {
  auto bytes = sram_bytes(tile, address, 4);
  std::uint32_t word;
  std::memcpy(&word, bytes.data(), 4);
  return word;
}

void SimulatedDevice::set_sram_word(std::uint16_t tile, std::uint32_t address, std::uint32_t value) {
  std::lock_guard lock(mutex_);
  std::array<std::uint8_t, 4> bytes;
  std::memcpy(bytes.data(), &value, 4);
  store_sram(tile, address, bytes);
}

}  // namespace zur_sim::device
