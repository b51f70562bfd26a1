/*
 * Works out how many more tasks can be started by taking the tighter of two independent figures,
 * the cgroup room and the per-user thread limit, and passes on the memory room. The user figure
 * needs a walk over /proc, since the limit is held against threads summed over processes. In the
 * results an empty optional means that no limit applies, while zero means that nothing is left.
 */
#include "quorvel/diagnostic/process_headroom.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <string>
#include <vector>

namespace quorvel::diagnostic {
namespace {

namespace fs = std::filesystem;

// The decimal field `key` of a /proc/<pid>/status text (its first word).
std::optional<std::uint64_t> status_field(std::string_view status, std::string_view key) {
  const auto word = zur_common::status_word(status, key);
  return word ? zur_common::whole_number(*word) : std::nullopt;
}

// RLIMIT_NPROC holds neither root nor a process that may raise or ignore it
// (CAP_SYS_ADMIN, CAP_SYS_RESOURCE); for everyone else it counts every thread
// of the user, in every process.
std::optional<std::uint64_t> tasks_left_for_user() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NPROC, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  const uid_t user = ::getuid();
  if (user == 0) return std::nullopt;
  const std::string own = zur_common::small_file_text("/proc/self/status");
  if (const auto capabilities = zur_common::status_word(own, "CapEff:")) {
    std::uint64_t effective = 0;
    // The mask is hexadecimal text; if it does not parse, effective stays 0 and the limit is taken
    // to apply.
    std::from_chars(capabilities->data(), capabilities->data() + capabilities->size(), effective, 16);
    constexpr std::uint64_t kSysAdmin = 1ull << 21;
    constexpr std::uint64_t kSysResource = 1ull << 24;
    if ((effective & (kSysAdmin | kSysResource)) != 0) return std::nullopt;
  }
  std::uint64_t threads = 0;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::ranges::all_of(name, [](char c) { return c >= '0' && c <= '9'; })) continue;
    const std::string status = zur_common::small_file_text(entry.path() / "status");
    // A process whose Uid field cannot be read gives an empty optional, which compares unequal to
    // the user id, so it is skipped.
    if (status_field(status, "Uid:") != std::uint64_t{user}) continue;
    threads += status_field(status, "Threads:").value_or(0);
  }
  // The unsigned difference would wrap when the count is above the limit: 100 allowed and 120
  // running must give 0.
  return limit.rlim_cur > threads ? limit.rlim_cur - threads : 0;
}

}  // namespace

std::optional<std::uint64_t> tasks_left_in_cgroups(std::string_view proc_self_cgroup, std::string_view mountinfo) {
  static constexpr zur_common::CgroupCounter kPids{"pids", "pids.max", "pids.current", "pids.max", "pids.current"};
  return zur_common::cgroup_room(proc_self_cgroup, mountinfo, kPids);
}

std::optional<std::uint64_t> tasks_left() {
  std::optional<std::uint64_t> lowest =
      tasks_left_in_cgroups(zur_common::small_file_text("/proc/self/cgroup"),
                            zur_common::small_file_text("/proc/self/mountinfo"));
  // An empty figure must not win as if it were zero: no cgroup limit and 300 for the user give
  // 300, while 200 and 300 give 200.
  if (const auto for_user = tasks_left_for_user(); for_user && (!lowest || *for_user < *lowest)) lowest = for_user;
  return lowest;
}

std::optional<MemoryHeadroom> memory_left() { return zur_common::read_process_memory().limit_room; }

}  // namespace quorvel::diagnostic
