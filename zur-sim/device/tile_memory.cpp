// Tile SRAM: each tile's memory mapping, and the simulated device's accesses
// to it on behalf of the driver and the tests; the tiles themselves are created
// on first use.
#include "zur-sim/device/tile_memory.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <utility>

#include <fmt/format.h>

#include "zur-common/log.hpp"
#include "zur-common/memory_shortfall.hpp"
#include "zur-sim/device/simulated_device.hpp"
#include "zur-sim/device/sram_growth.hpp"
#include "zur-sim/device/sram_reservation.hpp"
#include "zur-sim/device/sram_shortfall.hpp"

namespace zur_sim::device {

namespace {

// The system's page, at least 4 KiB, as a shift of an SRAM offset.
const unsigned kPageShift = static_cast<unsigned>(
    std::countr_zero(std::max<std::uint64_t>(4096, static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)))));

}  // namespace

TileMemory::TileMemory() {
  // Never huge pages: a single touched word would then cost 2 MiB.
  void* mapping = ::mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  // Refused under an address-space limit: the process is out of memory.
  if (mapping == MAP_FAILED) throw std::bad_alloc();
  ::madvise(mapping, kBytes, MADV_NOHUGEPAGE);
  // Reached only once the mapping has succeeded, so a refused one leaves nothing to unmap.
  // `growth_` stays null here, which is why a tile with a mapping of its own counts no pages.
  base_ = static_cast<std::uint8_t*>(mapping);
  owned_ = true;
}

// `owned_` stays false, so neither the destructor nor a move assignment unmaps memory that belongs
// to the reservation.
TileMemory TileMemory::borrowed(std::uint8_t* base, SramGrowth* growth) { return TileMemory(base, growth); }

TileMemory::~TileMemory() {
  if (owned_) ::munmap(base_, kBytes);
}

// The source gives up its base and its ownership, so only one object unmaps the range. The page
// bits travel too; without them the new owner would take pages from the growth that are already
// counted.
TileMemory::TileMemory(TileMemory&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)),
      owned_(std::exchange(other.owned_, false)),
      growth_(std::exchange(other.growth_, nullptr)),
      present_(std::exchange(other.present_, {})) {}

TileMemory& TileMemory::operator=(TileMemory&& other) noexcept {
  // Without this test a self-move would unmap the range and then keep the dangling address as its
  // base.
  if (this != &other) {
    if (owned_) ::munmap(base_, kBytes);
    base_ = std::exchange(other.base_, nullptr);
    owned_ = std::exchange(other.owned_, false);
    growth_ = std::exchange(other.growth_, nullptr);
    present_ = std::exchange(other.present_, {});
  }
  return *this;
}

// Counts first, takes second, marks last: when `take` throws, no bit has been set, so a later
// attempt asks for the same pages again. `bytes` must be above zero, or `last` would fall before
// `first` or wrap. With 4 KiB pages, 4 bytes at offset 0xFFE span offsets 0xFFE to 0x1001, hence
// pages 0 and 1.
void TileMemory::count_new_pages(std::uint32_t address, std::uint32_t bytes) {
  const std::uint32_t first = (address - kBase) >> kPageShift;
  const std::uint32_t last = (address - kBase + bytes - 1) >> kPageShift;
  std::uint64_t fresh = 0;
  for (std::uint32_t page = first; page <= last; ++page) {
    fresh += ((present_[page / 64] >> (page % 64)) & 1) == 0 ? 1 : 0;
  }
  // The usual case once a tile is in use: a write to pages already counted never reaches the
  // growth.
  if (fresh == 0) return;
  growth_->take(fresh << kPageShift);
  for (std::uint32_t page = first; page <= last; ++page) present_[page / 64] |= std::uint64_t{1} << (page % 64);
}

std::optional<std::uint32_t> TileMemory::load(std::uint32_t address, std::uint32_t bytes) const {
  // The remainder tests alignment, so `bytes` must not be zero. A 4-byte load at 0xE7FFC is the
  // last one that fits; 0xE7FFE is refused as misaligned.
  if (address % bytes != 0 || !contains(address, bytes)) return std::nullopt;
  // Starting from zero matters for a 2-byte load, which fills only half of the word.
  std::uint32_t value = 0;
  // Every instruction fetch and load of every tile comes here: a copy of a
  // size known here is one move, where the general copy is a call.
  if (bytes == 4) {
    std::memcpy(&value, at(address), 4);
  } else {
    std::memcpy(&value, at(address), bytes);
  }
  return value;
}

bool TileMemory::store(std::uint32_t address, std::uint32_t bytes, std::uint32_t value) {
  if (address % bytes != 0 || !contains(address, bytes)) return false;
  // Comes before the copy, so that a refused page throws while SRAM is still unchanged.
  make_present(address, bytes);
  if (bytes == 4) {
    std::memcpy(at(address), &value, 4);
  } else {
    std::memcpy(at(address), &value, bytes);
  }
  return true;
}

void TileMemory::write(std::uint32_t address, std::span<const std::uint8_t> bytes) {
  // An empty range must not reach the page count, which needs at least one byte.
  if (bytes.empty()) return;
  make_present(address, static_cast<std::uint32_t>(bytes.size()));
  std::memcpy(at(address), bytes.data(), bytes.size());
}

void TileMemory::read(std::uint32_t address, std::span<std::uint8_t> out) const {
  if (!out.empty()) std::memcpy(out.data(), at(address), out.size());
}

std::span<const std::uint8_t> TileMemory::view(std::uint32_t address, std::uint32_t bytes) const {
  return {at(address), bytes};
}

std::span<std::uint8_t> TileMemory::mutable_view(std::uint32_t address, std::uint32_t bytes) {
  // The caller writes through the span without coming back here, so the whole range is counted up
  // front, even if only part of it is filled later.
  if (bytes != 0) make_present(address, bytes);
  return {at(address), bytes};
}

void TileMemory::prepare_write(std::uint32_t address, std::uint32_t bytes) {
  if (bytes == 0) return;
  make_present(address, bytes);
  // `madvise` needs a page-aligned start, so the range is widened to whole pages. With 4 KiB
  // pages, 0x1000 bytes at offset 0x1800 become 0x1000 to 0x3000, two pages.
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto first = reinterpret_cast<std::uintptr_t>(at(address)) & ~(page - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(at(address)) + bytes + page - 1) & ~(page - 1);
  // Only a hint: where the system cannot, each page arrives on its first store.
  ::madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE);
}

void TileMemory::clear() {
  // A private anonymous page given back reads as zero on its next touch.
  ::madvise(base_, kBytes, MADV_DONTNEED);
  // The pages are gone, so their bits go as well: the next write to each takes it from the growth
  // again.
  present_ = {};
}

// Creates the tile on first use, and the reservation for all tiles with the first of them. Use
// `find_tile` where a mere look must not create anything.
Tile& SimulatedDevice::tile_state(std::uint16_t tile) {
  auto& slot = tiles_.at(tile);
  if (!slot) {
    if (!sram_) sram_ = SramReservation::take(tiles_.size());
    slot = std::make_unique<Tile>(sram_->tile(tile, &sram_growth_));
  }
  return *slot;
}

void SimulatedDevice::check_sram_room(std::uint32_t tiles, std::uint64_t filled_bytes, bool maps) {
  // The reservation must exist before the need is worked out, since it knows which blocks are
  // mapped already.
  if (!sram_) sram_ = SramReservation::take(tiles_.size());
  // A block mapped already (a kept reservation, an earlier load) costs nothing more.
  const SramNeed need{maps ? sram_->unmapped_bytes(tiles) : 0, filled_bytes};
  // `memory_reading_`, when set, replaces the reading of the real process, so the outcome can be
  // decided by given numbers.
  const zur_common::ProcessMemory memory = memory_reading_ ? memory_reading_() : zur_common::read_process_memory();
  auto shortfall = sram_shortfall(need, tiles, memory);
  if (!shortfall) return;
  ZUR_LOG(Error, "zur_sim::device", "the simulated device's tile memory does not fit",
          zur_common::log::field("tiles", tiles), zur_common::log::field("mapped_bytes", need.mapped_bytes),
          zur_common::log::field("filled_bytes", need.filled_bytes),
          zur_common::log::field("room_bytes", memory.room().value_or(0)), zur_common::log::field("shortfall", *shortfall));
  // The text is moved out only here, after the log entry has used it.
  throw zur_common::MemoryShortfall(std::move(*shortfall));
}

std::uint64_t sram_pages_bytes(std::uint64_t bytes) {
  const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  // Rounds up to whole pages: with 4096-byte pages, 0 stays 0, 1 and 4096 give 4096, and 4097
  // gives 8192.
  return (bytes + page - 1) / page * page;
}

const Tile* SimulatedDevice::find_tile(std::uint16_t tile) const {
  return tile < tiles_.size() ? tiles_[tile].get() : nullptr;
}

void SimulatedDevice::store_sram(std::uint16_t tile, std::uint32_t address, std::span<const std::uint8_t> bytes) {
  // The size is compared before it is narrowed: 0x100000004 bytes would otherwise shrink to 4 and
  // pass `contains`. A refused write returns before `tile_state`, so it creates no tile.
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
  // Bytes outside SRAM read as zero.
  const std::uint64_t first = std::max<std::uint64_t>(address, TileMemory::kBase);
  // Added in 64 bits, so that a high address plus a length cannot wrap. For 4 bytes at 0x4BFFE,
  // `first` is 0x4C000 and `end` 0x4C002: the first two bytes of `out` stay zero and the last two
  // come from SRAM.
  const std::uint64_t end = std::min<std::uint64_t>(std::uint64_t{address} + length, TileMemory::kEnd);
  if (first < end) {
    t->memory.read(static_cast<std::uint32_t>(first), std::span(out).subspan(first - address, end - first));
  }
  return out;
}

std::uint32_t SimulatedDevice::sram_word(std::uint16_t tile, std::uint32_t address) const {
  // `sram_bytes` takes the lock, so none is taken here; a tile not created yet reads as zero.
  auto bytes = sram_bytes(tile, address, 4);
  std::uint32_t word;
  std::memcpy(&word, bytes.data(), 4);
  return word;
}

void SimulatedDevice::set_sram_word(std::uint16_t tile, std::uint32_t address, std::uint32_t value) {
  // `store_sram` takes no lock of its own, so it is held here across the check and the write.
  std::lock_guard lock(mutex_);
  std::array<std::uint8_t, 4> bytes;
  std::memcpy(bytes.data(), &value, 4);
  store_sram(tile, address, bytes);
}

}  // namespace zur_sim::device
