#include "zur-sim/device/tile.hpp"

#include <algorithm>
#include <cstring>

namespace zur_sim::device {

std::uint8_t* TileMemory::byte_for_write(std::uint32_t address) {
  auto& element = elements_[(address - kBase) / kElementBytes];
  if (!element) element = std::make_unique<Element>();
  return element->data() + (address - kBase) % kElementBytes;
}

const std::uint8_t* TileMemory::byte_for_read(std::uint32_t address) const {
  const auto& element = elements_[(address - kBase) / kElementBytes];
  return element ? element->data() + (address - kBase) % kElementBytes : nullptr;
}

std::optional<std::uint32_t> TileMemory::load(std::uint32_t address, std::uint32_t bytes) const {
  if (address % bytes != 0 || !contains(address, bytes)) return std::nullopt;
  const std::uint8_t* at = byte_for_read(address);
  if (at == nullptr) return 0;
  std::uint32_t value = 0;
  std::memcpy(&value, at, bytes);
  return value;
}

bool TileMemory::store(std::uint32_t address, std::uint32_t bytes, std::uint32_t value) {
  if (address % bytes != 0 || !contains(address, bytes)) return false;
  std::memcpy(byte_for_write(address), &value, bytes);
  return true;
}

void TileMemory::write(std::uint32_t address, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    auto at = static_cast<std::uint32_t>(address + done);
    std::size_t n = std::min<std::size_t>(bytes.size() - done, kElementBytes - (at - kBase) % kElementBytes);
    std::memcpy(byte_for_write(at), bytes.data() + done, n);
    done += n;
  }
}

void TileMemory::read(std::uint32_t address, std::span<std::uint8_t> out) const {
  std::size_t done = 0;
  while (done < out.size()) {
    auto at = static_cast<std::uint32_t>(address + done);
    std::size_t n = std::min<std::size_t>(out.size() - done, kElementBytes - (at - kBase) % kElementBytes);
    if (const std::uint8_t* from = byte_for_read(at); from != nullptr) {
      std::memcpy(out.data() + done, from, n);
    } else {
      std::memset(out.data() + done, 0, n);
    }
    done += n;
  }
}

void TileMemory::clear() {
  for (auto& element : elements_) element.reset();
}

void Tile::clear() {
  debug = TileDebug{};
  memory.clear();
  cycles = 0;
  run = TileRun::Idle;
  barriers_passed = 0;
  barriers_to_skip = 0;
  arrival_cycle = 0;
  barrier_code = 0;
  instructions_since_barrier = 0;
  exchange_csr = {};
  new_faults.clear();
  newly_parked = false;
  barrier_code = 0;
  host = host_link::TileHostLink{};
}

void write_debug(zur_common::DebugWriter& w, const TileFault& f) {
  w.record("TileFault")
      .field("tile", f.tile)
      .field("exception", f.exception)
      .field("program_counter", f.program_counter)
      .field("reason", f.reason)
      .finish();
}

}  // namespace zur_sim::device
