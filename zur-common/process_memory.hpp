// What memory this process holds and what it may still take before the
// system refuses it or kills it: its resident size and lifetime peak, the
// host's available memory, what the memory cgroups above it leave (cgroup
// v1 or v2; page cache the kernel reclaims before it kills counts as room),
// and what its address-space and data limits leave, with what of those the
// heaps hold unused for the next allocations. The one reader of these
// figures; a figure that cannot be read is absent, so a reading never fails.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zur_common {

// What a process limit leaves: RLIMIT_AS against the whole address space
// (VmSize), RLIMIT_DATA against the private writable mappings (VmData).
struct LimitRoom {
  // What a new mapping may still take.
  std::uint64_t bytes = 0;
  std::uint64_t limit = 0;
  std::string_view limit_name;  // "address-space" or "data"
  // Of what the limit counts as used, what the heaps hold and no allocation
  // uses (`HeapSpare`): an allocation takes it before anything new is
  // mapped, a new mapping never does.
  std::uint64_t heap_spare = 0;

  friend bool operator==(const LimitRoom&, const LimitRoom&) = default;
};

// What the C library's heaps hold that no allocation uses. Freed heap memory
// stays mapped, and each heap beside the first reserves its whole address
// space at once, so both stay in VmSize (and the free blocks in VmData) while
// the next allocations reuse them.
struct HeapSpare {
  // Free blocks in the heaps' writable memory, handed back or not.
  std::uint64_t free_blocks = 0;
  // Writable heap memory beyond what a heap uses now (left writable when the
  // heap shrank): counted as data and address space.
  std::uint64_t writable_unused = 0;
  // Address space the heaps reserved beyond their writable memory.
  std::uint64_t reserved_unused = 0;

  friend bool operator==(const HeapSpare&, const HeapSpare&) = default;
};

// What the heaps of this process hold unused, from the C library's report
// of them; nothing where the C library gives none.
HeapSpare heap_spare();

// The same from the text of such a report (`malloc_info`).
HeapSpare heap_spare_in(std::string_view report);

// The process limits a reading measures against; none where unlimited.
struct AddressLimits {
  std::optional<std::uint64_t> address_space;
  std::optional<std::uint64_t> data;

  static AddressLimits of_process();
};

struct ProcessMemory {
  std::optional<std::uint64_t> resident{};
  // The largest resident size the process ever had (VmHWM). Only rises: the
  // figure is never restarted, so every reader sees the lifetime's peak.
  std::optional<std::uint64_t> peak_resident{};
  std::optional<std::uint64_t> host_available{};  // MemAvailable
  // The lowest (limit - usage) of the memory cgroups from the process's own
  // up to each mount point, the usage without the page cache the kernel
  // reclaims first (its working set); none when no level sets a limit.
  std::optional<std::uint64_t> cgroup_room{};
  std::optional<LimitRoom> limit_room{};  // the tighter of the two limits

  // What the process may still allocate: the least of the host's available
  // memory, the cgroup room and the limit room with the heaps' spare under
  // that limit, of those known.
  std::optional<std::uint64_t> room() const;
  // What the pages the process fills may take: the least of the host's
  // available memory and the cgroup room, of those known. The address-space
  // and data limits count mappings, not filled pages.
  std::optional<std::uint64_t> resident_room() const;
};

// This process's resident size alone (VmRSS), for a caller that reads it often.
std::optional<std::uint64_t> resident_bytes();

// The figures of this process: under "/proc", with its own limits.
ProcessMemory read_process_memory();

// The same without the heaps' spare, whose report walks every heap under its
// lock: for a caller that weighs only the resident room or new mappings.
ProcessMemory read_resident_memory();

// The figures from the files under `proc` (self/status, meminfo,
// self/cgroup, self/mountinfo; the cgroup files where that mountinfo puts
// them) measured against `limits`, with `heap` the heaps' spare: a test
// hands in a tree of its own.
ProcessMemory read_process_memory(const std::filesystem::path& proc, const AddressLimits& limits,
                                  const HeapSpare& heap = {});

// The address space a new thread's stack takes when its creator names no
// size, its guard included.
std::uint64_t default_thread_stack_bytes();

// The whole text of a small file such as a /proc or cgroup file; empty when
// it cannot be read.
std::string small_file_text(const std::filesystem::path& path);

// The first word after `key` on the first line of a /proc status text that
// starts with it (words end at white space); none when no line does.
std::optional<std::string_view> status_word(std::string_view status, std::string_view key);

// `text` as a whole unsigned decimal number, trailing white space allowed.
std::optional<std::uint64_t> whole_number(std::string_view text);

// The first line of a /proc status or meminfo text that starts with
// `prefix` and whose first word is a whole count of kibibytes ("+" allowed)
// that fits in bytes, in bytes; lines end at a line feed, with or without a
// carriage return before it.
std::optional<std::uint64_t> kibibyte_field(std::string_view text, std::string_view prefix);

// The files of one cgroup controller that hold a limit and the usage it
// bounds, in each cgroup version.
struct CgroupCounter {
  std::string_view v1_controller;  // "memory", "pids"
  std::string_view v1_limit;       // "memory.limit_in_bytes"
  std::string_view v1_usage;       // "memory.usage_in_bytes"
  std::string_view v2_limit;       // "memory.max"
  std::string_view v2_usage;       // "memory.current"
  // Where the level lists what of its usage the kernel reclaims before it
  // fails a charge, its inactive file pages ("memory.stat": v1's
  // hierarchical "total_inactive_file" where present, else
  // "inactive_file"; v2's "inactive_file"); empty for a counter whose
  // usage is all held.
  std::string_view reclaimable = {};
};

inline constexpr CgroupCounter kMemoryCounter{"memory",      "memory.limit_in_bytes", "memory.usage_in_bytes",
                                              "memory.max",  "memory.current",        "memory.stat"};

// The lowest (limit - usage) of `counter` over every cgroup level from the
// process's own up to its mount point, in every hierarchy that mounts the
// controller, from the texts of /proc/self/cgroup and /proc/self/mountinfo;
// the usage less what `counter.reclaimable` lists at that level. A level
// without the files (the controller not enabled there) or without a limit
// ("max") adds nothing. Usage above the limit leaves 0.
std::optional<std::uint64_t> cgroup_room(std::string_view proc_self_cgroup, std::string_view mountinfo,
                                         const CgroupCounter& counter);

}  // namespace zur_common
