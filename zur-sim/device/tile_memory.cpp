// Sparse tile SRAM of the simulated device: 4 KiB pages created on first write.
#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "zur-sim/device/simulated_device.hpp"

namespace zur_sim::device {
namespace {

constexpr std::uint32_t kSramBase = 0x4C000;
constexpr std::uint32_t kSramEnd = 0xE8000;

std::uint64_t page_key(std::uint16_t tile, std::uint32_t address) {
  return std::uint64_t{tile} << 32 | (address / 4096);
}

}  // namespace

std::uint8_t* SimulatedDevice::sram_byte(std::uint16_t tile, std::uint32_t address, bool create) {
  auto key = page_key(tile, address);
  auto page = sram_.find(key);
  if (page == sram_.end()) {
    if (!create) return nullptr;
    page = sram_.emplace(key, Page{}).first;
  }
  return page->second.data() + address % 4096;
}

void SimulatedDevice::store_sram(std::uint16_t tile, std::uint32_t address, std::span<const std::uint8_t> bytes) {
  if (address < kSramBase || address + bytes.size() > kSramEnd) {
    violation(fmt::format("tile {} memory write 0x{:x}..0x{:x} outside SRAM", tile, address,
                          address + bytes.size()));
    return;
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    auto at = static_cast<std::uint32_t>(address + done);
    std::size_t n = std::min<std::size_t>(bytes.size() - done, 4096 - at % 4096);
    std::memcpy(sram_byte(tile, at, true), bytes.data() + done, n);
    done += n;
  }
}

std::vector<std::uint8_t> SimulatedDevice::sram_bytes(std::uint16_t tile, std::uint32_t address,
                                                      std::size_t length) const {
  std::lock_guard lock(mutex_);
  std::vector<std::uint8_t> out(length, 0);
  for (std::size_t i = 0; i < length; ++i) {
    auto at = static_cast<std::uint32_t>(address + i);
    auto page = sram_.find(page_key(tile, at));
    if (page != sram_.end()) out[i] = page->second[at % 4096];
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
