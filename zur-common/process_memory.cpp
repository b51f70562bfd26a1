/*
 * Turns the kernel's text reports on memory, cgroups and limits, and the C library's report on its
 * heaps, into byte counts of what the process holds and what it may still take.
 * `read_process_memory` gathers the texts and measures the limits; `cgroup_room` matches the
 * process's groups to the mounts and has `room_under` climb each one; `room` and `resident_room`
 * then take the least of the figures. An absent figure means unknown and is passed over, while 0
 * means nothing is left, so the two must not be merged. Nothing is kept between calls: each
 * reading starts from the files again.
 */
#include "zur-common/process_memory.hpp"

#include <pthread.h>
#include <sys/resource.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <charconv>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

namespace zur_common {

namespace {

namespace fs = std::filesystem;

std::string file_text(const fs::path& path) {
  // A file that cannot be read (gone, refused, a directory, whose read the
  // stream reports by throwing) reads as empty: a reading never fails.
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    // Reads up to the end of the stream instead of asking for a size first, because files under
    // /proc report a size of 0 whatever they hold.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::ios_base::failure&) {
    return {};
  }
}

// Spelled out instead of calling `isspace`, which depends on the locale and is undefined for
// negative `char` values.
bool is_status_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The parts are views into `text`, which must outlive them. Empty parts are kept, so field
// positions stay true: "a,,b" gives "a", "" and "b", a trailing separator adds an empty last part,
// and an empty text gives one empty part.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// Strict except for trailing white space, which the line feed ending a cgroup file needs: "4096\n"
// gives 4096. A sign, a leading blank, a unit or an overflow gives none, and so does "max", which
// is how an unlimited cgroup v2 level drops out of the reckoning.
std::optional<std::uint64_t> unsigned_value(std::string_view text) {
  while (!text.empty() && is_status_space(text.back())) text.remove_suffix(1);
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// The first word of `rest` as kibibytes turned into bytes, when it is a whole
// unsigned decimal number whose byte count fits.
std::optional<std::uint64_t> kibibytes_as_bytes(std::string_view rest) {
  std::size_t begin = 0;
  while (begin < rest.size() && is_status_space(rest[begin])) ++begin;
  std::size_t end = begin;
  while (end < rest.size() && !is_status_space(rest[end])) ++end;
  // Only the number is looked at, not the unit after it: from "\t 2048 kB" the word is "2048" and
  // the result 2097152.
  std::string_view word = rest.substr(begin, end - begin);
  // `std::from_chars` does not accept a plus sign, so it is taken off first; a lone "+" then
  // leaves an empty word and gives none.
  if (!word.empty() && word.front() == '+') word.remove_prefix(1);
  if (word.empty()) return std::nullopt;
  std::uint64_t kib = 0;
  const auto [stop, error] = std::from_chars(word.data(), word.data() + word.size(), kib);
  if (error != std::errc() || stop != word.data() + word.size()) return std::nullopt;
  // Checked before multiplying, since unsigned overflow would wrap silently to a small figure. The
  // largest count accepted is 2^54 - 1.
  if (kib > std::numeric_limits<std::uint64_t>::max() / 1024) return std::nullopt;
  return kib * 1024;
}

// An absent candidate leaves `lowest` as it is, so an unreadable figure never counts as 0; an
// absent `lowest` takes the first known candidate.
void keep_lowest(std::optional<std::uint64_t>& lowest, std::optional<std::uint64_t> candidate) {
  if (candidate && (!lowest || *candidate < *lowest)) lowest = candidate;
}

bool contains(const std::vector<std::string_view>& words, std::string_view word) {
  return std::ranges::find(words, word) != words.end();
}

// Mount points escape blanks, tabs, newlines and backslashes as octal.
std::string unescaped(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size()) {
      const std::string_view digits = text.substr(i + 1, 3);
      if (std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '7'; })) {
        // The three octal digits make one byte: "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a blank. The
        // step of 3 and the loop's own increment then pass the whole escape. A backslash without
        // three octal digits after it is copied as it stands.
        out += static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0'));
        i += 3;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

struct CgroupMount {
  bool unified = false;  // cgroup v2
  std::string root;      // the cgroup mounted there
  fs::path point;
};

std::vector<CgroupMount> mounts_of(std::string_view mountinfo, std::string_view v1_controller) {
  std::vector<CgroupMount> mounts;
  for (std::string_view line : split(mountinfo, '\n')) {
    const std::vector<std::string_view> fields = split(line, ' ');
    // A varying number of optional fields stands before the lone "-", so what follows can only be
    // found from it: the type, the source and the super options. The distance check makes `dash +
    // 3` valid and also drops a line with no "-", where the distance is 0.
    const auto dash = std::ranges::find(fields, std::string_view("-"));
    if (fields.size() < 5 || std::distance(dash, fields.end()) < 4) continue;
    const std::string_view type = *(dash + 1);
    const bool unified = type == "cgroup2";
    // Cgroup v1 has a mount for each set of controllers and names them among the super options, so
    // only the one carrying the wanted controller is kept. The single v2 hierarchy is taken
    // whatever its options say.
    if (!unified && !(type == "cgroup" && contains(split(*(dash + 3), ','), v1_controller))) continue;
    // Unescaped only after the line was split: an escaped blank in a path would otherwise have
    // broken it into two fields.
    mounts.push_back(CgroupMount{unified, unescaped(fields[3]), fs::path(unescaped(fields[4]))});
  }
  return mounts;
}

// The value of `key` in a cgroup's memory.stat text: "key value" lines.
std::optional<std::uint64_t> stat_value(std::string_view stat, std::string_view key) {
  for (std::string_view line : split(stat, '\n')) {
    // The blank after the key is required so that a longer name starting with the same letters
    // does not match. The size check comes first and keeps the index in range.
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ' ') {
      return unsigned_value(line.substr(key.size() + 1));
    }
  }
  return std::nullopt;
}

// What of a level's usage the kernel reclaims before it fails a charge: its
// inactive file pages, which cgroup v1 counts for the whole subtree under
// "total_inactive_file" and for the level alone under "inactive_file"
// (the usage counts the subtree), and v2 for the subtree under
// "inactive_file". Nothing where the file or the figure is missing.
std::uint64_t reclaimable_at(const fs::path& level, const CgroupMount& mount, std::string_view reclaimable_file) {
  if (reclaimable_file.empty()) return 0;
  const std::string stat = file_text(level / reclaimable_file);
  if (stat.empty()) return 0;
  if (!mount.unified) {
    if (const auto subtree = stat_value(stat, "total_inactive_file")) return *subtree;
  }
  return stat_value(stat, "inactive_file").value_or(0);
}

// The lowest limit - held usage from `group` up to the mount point.
std::optional<std::uint64_t> room_under(const CgroupMount& mount, std::string_view group, std::string_view limit_file,
                                        std::string_view usage_file, std::string_view reclaimable_file) {
  std::string_view relative;
  if (mount.root == "/") {
    relative = group;
  } else if (group == mount.root || (group.starts_with(mount.root) && group[mount.root.size()] == '/')) {
    relative = group.substr(mount.root.size());
  } else {
    return std::nullopt;  // our cgroup is not visible under this mount
  }
  while (relative.starts_with('/')) relative.remove_prefix(1);
  // Leading slashes must be gone before the join below: joining a path with an absolute one
  // discards the left side, which would lose the mount point.
  std::optional<std::uint64_t> lowest;
  // Every ancestor's limit binds the process too, so the walk goes from its own group up through
  // the parents, the mount point included. The second test of the `break` ends the walk at the
  // file system's root, whose parent is itself.
  for (fs::path level = mount.point / relative;; level = level.parent_path()) {
    const auto most = unsigned_value(file_text(level / limit_file));
    const auto usage = unsigned_value(file_text(level / usage_file));
    if (most && usage) {
      const std::uint64_t reclaimable = reclaimable_at(level, mount, reclaimable_file);
      // Usage and reclaimable pages come from two files read at different moments, so the
      // subtraction is held at 0 instead of wrapping. With a limit of 1000, a usage of 900 and 300
      // reclaimable, 600 is held and the room is 400.
      const std::uint64_t held = *usage > reclaimable ? *usage - reclaimable : 0;
      keep_lowest(lowest, *most > held ? *most - held : 0);
    }
    if (level == mount.point || level == level.parent_path()) break;
  }
  return lowest;
}

// The number in the `size="..."` attribute of the first `<tag type="kind"`
// element of `text`; 0 when there is none.
std::uint64_t report_size(std::string_view text, std::string_view element) {
  // `element` is the start of a tag without its end, since other attributes may stand between it
  // and the size: `<total type="fast" count="3" size="96"/>` gives 96.
  const std::size_t at = text.find(element);
  if (at == std::string_view::npos) return 0;
  const std::string_view rest = text.substr(at + element.size());
  const std::size_t size = rest.find("size=\"");
  if (size == std::string_view::npos) return 0;
  const std::string_view digits = rest.substr(size + 6);
  return unsigned_value(digits.substr(0, digits.find('"'))).value_or(0);
}

// The address space a heap beside the first reserves, whatever it uses.
constexpr std::uint64_t kHeapReservationBytes = std::uint64_t{64} << 20;

std::optional<std::uint64_t> limit_of(int resource) {
  struct rlimit set {};
  // The soft limit is the one the kernel enforces. A failed call reads like an unlimited resource:
  // no limit to measure against.
  if (::getrlimit(resource, &set) != 0 || set.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return std::uint64_t{set.rlim_cur};
}

}  // namespace

std::string small_file_text(const std::filesystem::path& path) { return file_text(path); }

// The key should carry its colon, as the match is by prefix alone: "State:" on "State:\tS
// (sleeping)" gives "S". A matching line with nothing after the key gives an empty word, not none.
// The result is a view into `status`.
std::optional<std::string_view> status_word(std::string_view status, std::string_view key) {
  for (std::string_view line : split(status, '\n')) {
    if (!line.starts_with(key)) continue;
    line.remove_prefix(key.size());
    std::size_t begin = 0;
    while (begin < line.size() && is_status_space(line[begin])) ++begin;
    std::size_t end = begin;
    while (end < line.size() && !is_status_space(line[end])) ++end;
    return line.substr(begin, end - begin);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> whole_number(std::string_view text) { return unsigned_value(text); }

AddressLimits AddressLimits::of_process() {
  return AddressLimits{.address_space = limit_of(RLIMIT_AS), .data = limit_of(RLIMIT_DATA)};
}

std::optional<std::uint64_t> kibibyte_field(std::string_view text, std::string_view prefix) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.starts_with(prefix)) continue;
    // A matching line whose value does not parse does not end the search; a later line with the
    // same prefix may still give the figure.
    if (auto bytes = kibibytes_as_bytes(line.substr(prefix.size()))) return bytes;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> cgroup_room(std::string_view proc_self_cgroup, std::string_view mountinfo,
                                         const CgroupCounter& counter) {
  std::optional<std::string_view> legacy_group;
  std::optional<std::string_view> unified_group;
  for (std::string_view line : split(proc_self_cgroup, '\n')) {
    const std::size_t first = line.find(':');
    // Only the first two colons separate fields, since the group's path may hold colons itself.
    // When the first is missing, searching from `npos` finds nothing and the line is skipped.
    const std::size_t second = line.find(':', first == std::string_view::npos ? first : first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string_view group = line.substr(second + 1);
    // The v2 entry has the form "0::/path", a v1 entry "4:memory:/path". A system that mounts both
    // versions lists both, so each group is kept for the mounts of its own kind.
    if (line.substr(0, first) == "0" && controllers.empty()) unified_group = group;
    if (contains(split(controllers, ','), counter.v1_controller)) legacy_group = group;
  }
  std::optional<std::uint64_t> lowest;
  for (const CgroupMount& mount : mounts_of(mountinfo, counter.v1_controller)) {
    const auto group = mount.unified ? unified_group : legacy_group;
    if (!group) continue;
    keep_lowest(lowest, mount.unified
                            ? room_under(mount, *group, counter.v2_limit, counter.v2_usage, counter.reclaimable)
                            : room_under(mount, *group, counter.v1_limit, counter.v1_usage, counter.reclaimable));
  }
  return lowest;
}

std::optional<std::uint64_t> ProcessMemory::resident_room() const {
  std::optional<std::uint64_t> lowest = host_available;
  keep_lowest(lowest, cgroup_room);
  return lowest;
}

std::optional<std::uint64_t> ProcessMemory::room() const {
  std::optional<std::uint64_t> lowest = resident_room();
  // In a reading from `read_process_memory` this sum cannot overflow: the spare is capped at the
  // used amount, so bytes and spare together stay within the larger of limit and usage.
  if (limit_room) keep_lowest(lowest, limit_room->bytes + limit_room->heap_spare);
  return lowest;
}

HeapSpare heap_spare_in(std::string_view report) {
  HeapSpare spare;
  constexpr std::string_view kHeap = "<heap nr=";
  for (std::size_t at = report.find(kHeap); at != std::string_view::npos;) {
    const std::size_t next = report.find(kHeap, at + kHeap.size());
    std::string_view heap = report.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at);
    // The report's totals follow the last heap.
    if (const std::size_t end = heap.find("</heap>"); end != std::string_view::npos) heap = heap.substr(0, end);
    // Moved on here because the `continue` below would otherwise repeat the same heap for ever.
    at = next;
    // "rest" counts the top of the heap too.
    spare.free_blocks += report_size(heap, "<total type=\"fast\"") + report_size(heap, "<total type=\"rest\"");
    // Only heaps beside the first are reservations of their own.
    const std::uint64_t reservations = report_size(heap, "<aspace type=\"subheaps\"");
    if (reservations == 0) continue;
    const std::uint64_t used = report_size(heap, "<aspace type=\"total\"");
    // The maxima keep both subtractions from wrapping when a figure is missing and reads as 0. One
    // reservation with 132 KiB in use and 200 KiB writable adds 68 KiB to `writable_unused` and
    // 65336 KiB to `reserved_unused`.
    const std::uint64_t writable = std::max(used, report_size(heap, "<aspace type=\"mprotect\""));
    const std::uint64_t reserved = std::max(writable, reservations * kHeapReservationBytes);
    spare.writable_unused += writable - used;
    spare.reserved_unused += reserved - writable;
  }
  return spare;
}

HeapSpare heap_spare() {
#if defined(__GLIBC__)
  char* text = nullptr;
  std::size_t size = 0;
  FILE* report = ::open_memstream(&text, &size);
  if (report == nullptr) return {};
  const bool written = ::malloc_info(0, report) == 0;
  // Closing must come before `text` and `size` are read, as a memory stream brings them up to date
  // only when flushed or closed. The buffer then belongs to this function, which frees it once the
  // figures are parsed out.
  std::fclose(report);
  const HeapSpare spare = written ? heap_spare_in(std::string_view(text, size)) : HeapSpare{};
  std::free(text);
  return spare;
#else
  return {};
#endif
}

std::uint64_t default_thread_stack_bytes() {
  pthread_attr_t attributes;
  // These stand when the defaults cannot be read: 8 MiB and a 4 KiB guard, 8392704 bytes together.
  std::size_t stack = 8u << 20;
  std::size_t guard = 4096;
  if (::pthread_getattr_default_np(&attributes) == 0) {
    ::pthread_attr_getstacksize(&attributes, &stack);
    ::pthread_attr_getguardsize(&attributes, &guard);
    ::pthread_attr_destroy(&attributes);
  }
  return std::uint64_t{stack} + guard;
}

std::optional<std::uint64_t> resident_bytes() { return kibibyte_field(file_text("/proc/self/status"), "VmRSS:"); }

ProcessMemory read_process_memory() {
  const AddressLimits limits = AddressLimits::of_process();
  // The heaps' report walks every heap under its lock: read only where a
  // limit counts what they hold.
  const bool limited = limits.address_space || limits.data;
  return read_process_memory("/proc", limits, limited ? heap_spare() : HeapSpare{});
}

// With the spare left at zero, `room()` on this reading counts only what can still be newly mapped
// under a process limit, so it can be lower than on a full reading.
ProcessMemory read_resident_memory() { return read_process_memory("/proc", AddressLimits::of_process()); }

ProcessMemory read_process_memory(const std::filesystem::path& proc, const AddressLimits& limits,
                                  const HeapSpare& heap) {
  // Read once and used for all four fields, so that resident size, peak and the two limits' usage
  // come from the same text.
  const std::string status = file_text(proc / "self/status");
  ProcessMemory reading{.resident = kibibyte_field(status, "VmRSS:"),
                        .peak_resident = kibibyte_field(status, "VmHWM:"),
                        .host_available = kibibyte_field(file_text(proc / "meminfo"), "MemAvailable:"),
                        .cgroup_room = cgroup_room(file_text(proc / "self/cgroup"),
                                                   file_text(proc / "self/mountinfo"), kMemoryCounter),
                        .limit_room = std::nullopt};
  struct Limit {
    std::optional<std::uint64_t> limit;
    std::string_view used_field;
    std::string_view name;
    std::uint64_t heap_spare;
  };
  const std::uint64_t writable_spare = heap.free_blocks + heap.writable_unused;
  // The address-space limit counts reserved but unwritable heap memory as used, the data limit
  // does not, so only the first gets `reserved_unused` as spare.
  for (const Limit& limit : {Limit{limits.address_space, "VmSize:", "address-space", writable_spare + heap.reserved_unused},
                             Limit{limits.data, "VmData:", "data", writable_spare}}) {
    if (!limit.limit) continue;
    // A missing field counts as nothing used, which leaves the whole limit as room.
    const std::uint64_t used = kibibyte_field(status, limit.used_field).value_or(0);
    const std::uint64_t left = *limit.limit > used ? *limit.limit - used : 0;
    // What the heaps hold unused is part of what the limit counts as used.
    const std::uint64_t spare = std::min(limit.heap_spare, used);
    // The tighter limit is chosen by what a new mapping may take, without the spare; on a tie the
    // address-space limit, measured first, stays. With a limit of 1000, 700 used and 900 reported
    // spare, `left` is 300 and the spare is cut to 700.
    if (!reading.limit_room || left < reading.limit_room->bytes) {
      // `limit_name` is only a view, but of a string literal, so it stays valid after the loop and
      // in every copy of the reading.
      reading.limit_room = LimitRoom{.bytes = left, .limit = *limit.limit, .limit_name = limit.name, .heap_spare = spare};
    }
  }
  return reading;
}

}  // namespace zur_common
