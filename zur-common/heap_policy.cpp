#include "zur-common/heap_policy.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string_view>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace zur_common {
namespace {

constexpr std::uint64_t kMostTopPadBytes = std::uint64_t{64} << 20;
// The C library's own defaults for both: a process with almost no room left
// keeps what it would untuned, rather than trimming on every free.
constexpr std::uint64_t kLeastKeptBytes = std::uint64_t{128} << 10;

// Whether `tune_heap` set the heap up, so that the keeping may follow the room.
std::atomic<bool> heap_tuned{false};

// What the process may still take, less what the heaps hold unused: free
// memory kept is part of what it has taken.
std::optional<std::uint64_t> room_without_heap_spare(const ProcessMemory& reading) {
  ProcessMemory held = reading;
  if (held.limit_room) held.limit_room->heap_spare = 0;
  return held.room();
}

std::uint64_t kept_free_in(std::optional<std::uint64_t> room) {
  return room ? std::clamp(*room / 8, kLeastKeptBytes, kMostKeptFreeBytes) : kMostKeptFreeBytes;
}

#if defined(__GLIBC__)
void keep_free(const HeapKeeping& keeping) {
  ::mallopt(M_TOP_PAD, static_cast<int>(keeping.top_pad));
  ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(keeping.kept_free));
}
#endif

// `heap_arena_cap` of what the process's limits leave now, for heaps of
// `heap_bytes` and threads of the default stack.
std::optional<std::uint64_t> heaps_for(std::uint64_t threads, std::uint64_t mapped_later, std::uint64_t heap_bytes) {
  const std::optional<LimitRoom> room = read_process_memory().limit_room;
  return heap_arena_cap(room ? std::optional(room->bytes) : std::nullopt, mapped_later, threads,
                        ThreadReservation{.heap = heap_bytes, .stack = default_thread_stack_bytes()});
}

}  // namespace

HeapKeeping heap_keeping(const ProcessMemory& reading) {
  const std::uint64_t kept = kept_free_in(room_without_heap_spare(reading));
  return HeapKeeping{.kept_free = kept, .top_pad = std::clamp(kept / 8, kLeastKeptBytes, kMostTopPadBytes)};
}

std::optional<std::uint64_t> heap_arena_cap(std::optional<std::uint64_t> room, std::uint64_t mapped_later,
                                            std::uint64_t threads, const ThreadReservation& each) {
  if (!room) return std::nullopt;
  const std::uint64_t after = *room > mapped_later ? *room - mapped_later : 0;
  const std::uint64_t reserved = after / 2 / std::max<std::uint64_t>(each.heap + each.stack, 1);
  const std::uint64_t working = *room / 2 / kLargeHeapBytes;
  return std::clamp<std::uint64_t>(1 + std::min(reserved, working), 1, std::max<std::uint64_t>(threads, 1));
}

void tune_heap() {
#if defined(__GLIBC__)
  if (std::getenv("GLIBC_TUNABLES") != nullptr) return;
  keep_free(heap_keeping(read_process_memory()));
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  heap_tuned.store(true, std::memory_order_relaxed);
#endif
}

std::optional<std::uint64_t> cap_heap_arenas(std::uint64_t threads, std::uint64_t mapped_later) {
#if defined(__GLIBC__)
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  if (tunables != nullptr && std::string_view(tunables).find("arena_max") != std::string_view::npos)
    return std::nullopt;
  const auto cap = heaps_for(threads, mapped_later, heap_reservation_bytes());
  if (cap) ::mallopt(M_ARENA_MAX, static_cast<int>(std::min<std::uint64_t>(*cap, 1 << 20)));
  return cap;
#else
  static_cast<void>(threads);
  static_cast<void>(mapped_later);
  return std::nullopt;
#endif
}

bool small_heaps_pay_off(std::uint64_t threads, std::uint64_t mapped_later, std::uint64_t small_heap_bytes) {
  const auto small = heaps_for(threads, mapped_later, small_heap_bytes);
  return small && *small > 1;
}

bool worth_releasing(const ProcessMemory& reading, const std::function<std::uint64_t()>& count_free) {
  // Handing free pages back makes room in resident memory alone: freed pages
  // stay mapped, so what the address-space and data limits leave does not change.
  const std::uint64_t kept = kept_free_in(reading.resident_room());
  // A process that holds less than the threshold cannot give that much back.
  if (reading.resident && *reading.resident < kept) return false;
  return count_free() >= kept;
}

void release_freed_memory() {
#if defined(__GLIBC__)
  const ProcessMemory reading = read_resident_memory();
  // The room shrinks as the run grows, and each heap's top should keep no
  // more than what is left allows.
  if (heap_tuned.load(std::memory_order_relaxed)) keep_free(heap_keeping(reading));
  // Counting the free heap walks every arena's bins under its lock, stalling
  // every thread that allocates meanwhile, at the end of every phase.
  if (worth_releasing(reading, [] { return std::uint64_t{::mallinfo2().fordblks}; })) ::malloc_trim(0);
#endif
}

void release_address_space() {
#if defined(__GLIBC__)
  const AddressLimits limits = AddressLimits::of_process();
  if (limits.address_space || limits.data) ::malloc_trim(0);
#endif
}

}  // namespace zur_common
