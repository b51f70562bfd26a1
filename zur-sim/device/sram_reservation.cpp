#include "zur-sim/device/sram_reservation.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <vector>

#include "zur-common/error.hpp"
#include "zur-common/parallel.hpp"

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

}  // namespace

SramReservation::SramReservation(std::size_t tiles) : bytes_(tiles * TileMemory::kBytes) {
  // Never huge pages: a single touched word would then cost 2 MiB.
  void* mapping = ::mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ZUR_ASSERT(mapping != MAP_FAILED, "tile memory reservation refused");
  ::madvise(mapping, bytes_, MADV_NOHUGEPAGE);
  base_ = static_cast<std::uint8_t*>(mapping);
}

SramReservation::~SramReservation() { ::munmap(base_, bytes_); }

std::unique_ptr<SramReservation> SramReservation::take(std::size_t tiles) {
  {
    Kept& k = kept();
    std::lock_guard lock(k.mutex);
    // The one given back last first: its pages are the likeliest still in the caches.
    for (auto it = k.reservations.rbegin(); it != k.reservations.rend(); ++it) {
      if ((*it)->bytes_ != tiles * TileMemory::kBytes) continue;
      auto reservation = std::move(*it);
      k.reservations.erase(std::next(it).base());
      return reservation;
    }
  }
  return std::make_unique<SramReservation>(tiles);
}

void SramReservation::give_back(std::unique_ptr<SramReservation> reservation, std::size_t first_tiles) {
  if (exiting() || !reservation->zero_touched(first_tiles)) return;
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
  const std::size_t bytes = std::min(bytes_, first_tiles * TileMemory::kBytes);
  std::vector<unsigned char> present(bytes / page);
  if (bytes == 0) return true;
  if (::mincore(base_, bytes, present.data()) != 0) return false;
  std::size_t pages = 0;
  for (unsigned char p : present) pages += p & 1;
  if (pages * page > kKeptBytes) return false;
  // A tile's share at a time, side by side: the pages stay where they are.
  const std::size_t tile_pages = TileMemory::kBytes / page;
  zur_common::parallel_map(present.size() / tile_pages, [&](std::size_t tile) {
    for (std::size_t i = tile * tile_pages; i < (tile + 1) * tile_pages; ++i) {
      if (present[i] & 1) std::memset(base_ + i * page, 0, page);
    }
  });
  return true;
}

TileMemory SramReservation::tile(std::size_t tile) const {
  ZUR_ASSERT(tile * TileMemory::kBytes < bytes_, "tile outside the reservation");
  return TileMemory::borrowed(base_ + tile * TileMemory::kBytes);
}

}  // namespace zur_sim::device
