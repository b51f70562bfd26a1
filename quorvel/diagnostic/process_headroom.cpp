#include "quorvel/diagnostic/process_headroom.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace quorvel::diagnostic {
namespace {

namespace fs = std::filesystem;

std::string file_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

std::optional<std::uint64_t> unsigned_value(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

bool contains(const std::vector<std::string_view>& words, std::string_view word) {
  return std::ranges::find(words, word) != words.end();
}

void keep_lowest(std::optional<std::uint64_t>& lowest, std::optional<std::uint64_t> candidate) {
  if (candidate && (!lowest || *candidate < *lowest)) lowest = candidate;
}

// Mount points escape blanks, tabs, newlines and backslashes as octal.
std::string unescaped(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size()) {
      const std::string_view digits = text.substr(i + 1, 3);
      if (std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '7'; })) {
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

std::vector<CgroupMount> pids_mounts(std::string_view mountinfo) {
  std::vector<CgroupMount> mounts;
  for (std::string_view line : split(mountinfo, '\n')) {
    const std::vector<std::string_view> fields = split(line, ' ');
    const auto dash = std::ranges::find(fields, std::string_view("-"));
    if (fields.size() < 5 || std::distance(dash, fields.end()) < 4) continue;
    const std::string_view type = *(dash + 1);
    const bool unified = type == "cgroup2";
    if (!unified && !(type == "cgroup" && contains(split(*(dash + 3), ','), "pids"))) continue;
    mounts.push_back(CgroupMount{unified, unescaped(fields[3]), fs::path(unescaped(fields[4]))});
  }
  return mounts;
}

// The lowest pids.max - pids.current from `group` up to the mount point; a
// level without the files (the controller not enabled there) or without a
// limit ("max") adds nothing.
std::optional<std::uint64_t> left_under(const CgroupMount& mount, std::string_view group) {
  std::string_view relative;
  if (mount.root == "/") {
    relative = group;
  } else if (group == mount.root || (group.starts_with(mount.root) && group[mount.root.size()] == '/')) {
    relative = group.substr(mount.root.size());
  } else {
    return std::nullopt;  // our cgroup is not visible under this mount
  }
  while (relative.starts_with('/')) relative.remove_prefix(1);
  std::optional<std::uint64_t> lowest;
  for (fs::path level = mount.point / relative;; level = level.parent_path()) {
    const auto most = unsigned_value(file_text(level / "pids.max"));
    const auto current = unsigned_value(file_text(level / "pids.current"));
    if (most && current) keep_lowest(lowest, *most > *current ? *most - *current : 0);
    if (level == mount.point || level == level.parent_path()) break;
  }
  return lowest;
}

// The field `key` of /proc/<pid>/status, up to its first tab or unit.
std::optional<std::uint64_t> status_field(std::string_view status, std::string_view key) {
  for (std::string_view line : split(status, '\n')) {
    if (!line.starts_with(key)) continue;
    line.remove_prefix(key.size());
    while (!line.empty() && (line.front() == '\t' || line.front() == ' ')) line.remove_prefix(1);
    return unsigned_value(line.substr(0, line.find_first_of("\t ")));
  }
  return std::nullopt;
}

// RLIMIT_NPROC holds neither root nor a process that may raise or ignore it
// (CAP_SYS_ADMIN, CAP_SYS_RESOURCE); for everyone else it counts every thread
// of the user, in every process.
std::optional<std::uint64_t> tasks_left_for_user() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NPROC, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  const uid_t user = ::getuid();
  if (user == 0) return std::nullopt;
  const std::string own = file_text("/proc/self/status");
  for (std::string_view line : split(own, '\n')) {
    if (!line.starts_with("CapEff:")) continue;
    std::uint64_t effective = 0;
    line.remove_prefix(7);
    while (!line.empty() && line.front() == '\t') line.remove_prefix(1);
    std::from_chars(line.data(), line.data() + line.size(), effective, 16);
    constexpr std::uint64_t kSysAdmin = 1ull << 21;
    constexpr std::uint64_t kSysResource = 1ull << 24;
    if ((effective & (kSysAdmin | kSysResource)) != 0) return std::nullopt;
  }
  std::uint64_t threads = 0;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::ranges::all_of(name, [](char c) { return c >= '0' && c <= '9'; })) continue;
    const std::string status = file_text(entry.path() / "status");
    if (status_field(status, "Uid:") != std::uint64_t{user}) continue;
    threads += status_field(status, "Threads:").value_or(0);
  }
  return limit.rlim_cur > threads ? limit.rlim_cur - threads : 0;
}

}  // namespace

std::optional<std::uint64_t> tasks_left_in_cgroups(std::string_view proc_self_cgroup, std::string_view mountinfo) {
  std::optional<std::string_view> legacy_group;
  std::optional<std::string_view> unified_group;
  for (std::string_view line : split(proc_self_cgroup, '\n')) {
    const std::size_t first = line.find(':');
    const std::size_t second = line.find(':', first == std::string_view::npos ? first : first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string_view group = line.substr(second + 1);
    if (line.substr(0, first) == "0" && controllers.empty()) unified_group = group;
    if (contains(split(controllers, ','), "pids")) legacy_group = group;
  }
  std::optional<std::uint64_t> lowest;
  for (const CgroupMount& mount : pids_mounts(mountinfo)) {
    const auto group = mount.unified ? unified_group : legacy_group;
    if (group) keep_lowest(lowest, left_under(mount, *group));
  }
  return lowest;
}

std::optional<std::uint64_t> tasks_left() {
  std::optional<std::uint64_t> lowest =
      tasks_left_in_cgroups(file_text("/proc/self/cgroup"), file_text("/proc/self/mountinfo"));
  keep_lowest(lowest, tasks_left_for_user());
  return lowest;
}

std::optional<MemoryHeadroom> memory_left() {
  struct Limit {
    int resource;
    std::string_view used_field;
    std::string_view name;
  };
  std::optional<MemoryHeadroom> tightest;
  std::string status;
  for (const Limit& limit : {Limit{RLIMIT_AS, "VmSize:", "address-space"}, Limit{RLIMIT_DATA, "VmData:", "data"}}) {
    struct rlimit set {};
    if (::getrlimit(limit.resource, &set) != 0 || set.rlim_cur == RLIM_INFINITY) continue;
    if (status.empty()) status = file_text("/proc/self/status");
    const std::uint64_t used = status_field(status, limit.used_field).value_or(0) * 1024;
    const std::uint64_t left = set.rlim_cur > used ? set.rlim_cur - used : 0;
    if (!tightest || left < tightest->bytes) tightest = MemoryHeadroom{left, set.rlim_cur, limit.name};
  }
  return tightest;
}

std::uint64_t default_thread_stack_bytes() {
  pthread_attr_t attributes;
  std::size_t stack = 8u << 20;
  std::size_t guard = 4096;
  if (::pthread_getattr_default_np(&attributes) == 0) {
    ::pthread_attr_getstacksize(&attributes, &stack);
    ::pthread_attr_getguardsize(&attributes, &guard);
    ::pthread_attr_destroy(&attributes);
  }
  return std::uint64_t{stack} + guard;
}

}  // namespace quorvel::diagnostic
