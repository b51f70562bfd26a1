// The tile memory the executing tiles make present while they run, taken
// from what the process has left a step at a time: a tile's first store to a
// page costs the process that page, and neither the package nor the load says
// how many of those a run will make, so the pages are counted as they come.
// When the room read last is used up it is read again (the heaps first hand
// back what they keep free, if that is worth it), and a page that would leave
// less than what the host still needs beside the tiles is refused with the
// out-of-memory error instead of being taken, so that the kernel never kills
// the run midway.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

#include "zur-common/process_memory.hpp"

namespace zur_sim::device {

class SramGrowth {
 public:
  using Reading = std::function<zur_common::ProcessMemory()>;

  // The most that one reading of the room lets the tiles take.
  static constexpr std::uint64_t kStepBytes = std::uint64_t{16} << 20;
  // What the room must still hold after the tiles' pages: the host's own
  // allocations while and after the tiles run (its exchange buffers, the
  // results it reads back, the reference it checks them against).
  static constexpr std::uint64_t kHostBesideBytes = std::uint64_t{16} << 20;

  // Reads the room with `reading`, or the process's own when it is empty.
  void set_reading(Reading reading);
  // The tiles a shortfall names.
  void set_tiles(std::uint32_t tiles);
  // Takes `bytes` of tile memory about to be made present once the tiles
  // have started; may run on any of the device's threads at once. Throws
  // zur_common::MemoryShortfall, taking nothing, when the room cannot hold them
  // beside `kHostBesideBytes`.
  void take(std::uint64_t bytes);
  // From the tiles' start on, pages are taken from the room, which the next
  // page reads afresh; before it (a load, whose images the loader fits to
  // the room itself) and after `stop_taking`, `take` takes nothing.
  void start_taking();
  void stop_taking();

 private:
  // Takes `bytes` of what the last reading granted, when that many are left.
  bool take_granted(std::uint64_t bytes);

  std::atomic<bool> taking_ = false;
  // Bytes the last reading granted that no page has taken yet.
  std::atomic<std::uint64_t> granted_ = 0;
  std::atomic<std::uint32_t> tiles_ = 0;
  // Held while the room is read, so that one thread reads it for all.
  std::mutex reading_mutex_;
  Reading reading_;
};

}  // namespace zur_sim::device
