#include "zur-sim/device/sram_reservation.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <new>
#include <vector>

#include "zur-common/error.hpp"
#include "zur-common/parallel.hpp"
#include "zur-common/process_memory.hpp"

namespace zur_sim::device {
namespace {

// A tile's share is a whole number of pages of up to 16 KiB.
static_assert(TileMemory::kBytes % 16384 == 0);

// Reservations kept for later devices, and the pages they may hold: enough for
// a loaded package of every tile, or two devices alive side by side.
constexpr std::size_t kKeptReservations = 2;
constexpr std::size_t kKeptBytes = std::size_t{512} << 20;

struct Kept {
  std::mutex mutex;
  std::vector<std::unique_ptr<SramReservation>> reservations;
  // Set once the process exits: a device destroyed after this (the one
  // installed for the backend) gives its memory straight back to the system
  // and uses no thread pool, whose own statics may be gone.
  bool exiting = false;
};

// Never destroyed: a device may go after the other statics of the process.
Kept& kept() {
  static Kept* k = [] {
    auto* made = new Kept;
    std::atexit([] {
      std::lock_guard lock(kept().mutex);
      kept().exiting = true;
    });
    return made;
  }();
  return *k;
}

bool exiting() {
  std::lock_guard lock(kept().mutex);
  return kept().exiting;
}

// Whether the process may map only so much: then the address space a kept
// reservation holds is what a later allocation of the run may be refused for.
bool address_space_limited() {
  const zur_common::AddressLimits limits = zur_common::AddressLimits::of_process();
  return limits.address_space.has_value() || limits.data.has_value();
}

std::uint8_t* map_block(std::size_t bytes) {
  // Never huge pages: a single touched word would then cost 2 MiB.
  void* mapping = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mapping == MAP_FAILED) return nullptr;
  ::madvise(mapping, bytes, MADV_NOHUGEPAGE);
  return static_cast<std::uint8_t*>(mapping);
}

}  // namespace

SramReservation::SramReservation(std::size_t tiles)
    : tiles_(tiles), blocks_((tiles + kBlockTiles - 1) / kBlockTiles, nullptr) {}

SramReservation::~SramReservation() {
  for (std::size_t block = 0; block < blocks_.size(); ++block) {
    if (blocks_[block] != nullptr) ::munmap(blocks_[block], block_bytes(block));
  }
}

std::size_t SramReservation::block_bytes(std::size_t block) const {
  return (std::min(tiles_, (block + 1) * kBlockTiles) - block * kBlockTiles) * TileMemory::kBytes;
}

std::uint8_t* SramReservation::share(std::size_t tile) const {
  return blocks_[tile / kBlockTiles] + (tile % kBlockTiles) * TileMemory::kBytes;
}

std::unique_ptr<SramReservation> SramReservation::take(std::size_t tiles) {
  {
    Kept& k = kept();
    std::lock_guard lock(k.mutex);
    // The one given back last first: its pages are the likeliest still in the caches.
    for (auto it = k.reservations.rbegin(); it != k.reservations.rend(); ++it) {
      if ((*it)->tiles_ != tiles) continue;
      auto reservation = std::move(*it);
      k.reservations.erase(std::next(it).base());
      return reservation;
    }
  }
  return std::make_unique<SramReservation>(tiles);
}

void SramReservation::give_back(std::unique_ptr<SramReservation> reservation, std::size_t first_tiles) {
  if (exiting() || address_space_limited() || !reservation->zero_touched(first_tiles)) return;
  Kept& k = kept();
  std::lock_guard lock(k.mutex);
  if (k.reservations.size() < kKeptReservations) k.reservations.push_back(std::move(reservation));
}

void SramReservation::release_kept() {
  std::vector<std::unique_ptr<SramReservation>> released;
  {
    Kept& k = kept();
    std::lock_guard lock(k.mutex);
    released.swap(k.reservations);
  }
}

bool SramReservation::zero_touched(std::size_t first_tiles) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t tile_pages = TileMemory::kBytes / page;
  const std::size_t tiles = std::min(tiles_, first_tiles);
  // Pages of blocks never mapped read as absent.
  std::vector<unsigned char> present(tiles * tile_pages, 0);
  for (std::size_t block = 0; block * kBlockTiles < tiles; ++block) {
    if (blocks_[block] == nullptr) continue;
    const std::size_t first = block * kBlockTiles;
    const std::size_t count = std::min(tiles, first + kBlockTiles) - first;
    if (::mincore(blocks_[block], count * TileMemory::kBytes, present.data() + first * tile_pages) != 0) return false;
  }
  std::size_t pages = 0;
  for (unsigned char p : present) pages += p & 1;
  if (pages * page > kKeptBytes) return false;
  // A tile's share at a time, side by side: the pages stay where they are.
  zur_common::parallel_map(tiles, [&](std::size_t tile) {
    for (std::size_t i = 0; i < tile_pages; ++i) {
      if (present[tile * tile_pages + i] & 1) std::memset(share(tile) + i * page, 0, page);
    }
  });
  return true;
}

std::uint64_t SramReservation::unmapped_bytes(std::size_t tiles) const {
  std::uint64_t bytes = 0;
  for (std::size_t block = 0; block * kBlockTiles < std::min(tiles, tiles_); ++block) {
    if (blocks_[block] == nullptr) bytes += block_bytes(block);
  }
  return bytes;
}

TileMemory SramReservation::tile(std::size_t tile, SramGrowth* growth) {
  ZUR_ASSERT(tile < tiles_, "tile outside the reservation");
  std::uint8_t*& block = blocks_[tile / kBlockTiles];
  if (block == nullptr) {
    const std::size_t bytes = block_bytes(tile / kBlockTiles);
    block = map_block(bytes);
    if (block == nullptr) {
      // What the process keeps for later devices is the first to go.
      release_kept();
      block = map_block(bytes);
    }
    if (block == nullptr) throw std::bad_alloc();
  }
  return TileMemory::borrowed(share(tile), growth);
}

}  // namespace zur_sim::device
