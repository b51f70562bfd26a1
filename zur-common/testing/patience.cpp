/*
 * Measures how slow the machine is and whether a process tree is still working, from Linux's
 * /proc. Slowness becomes a factor that lengthens time limits. A caller samples the tree's CPU
 * ticks repeatedly and hands each sample to ProgressWatch, which remembers when the count last
 * changed.
 */
#include "zur-common/testing/patience.hpp"

#include <dirent.h>
#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace zur_common::testing {
namespace {

struct ProcessTimes {
  pid_t parent = 0;
  std::uint64_t ticks = 0;
};

// The parent and CPU time from /proc/<pid>/stat; the command name may hold
// blanks and parentheses, so the fields are counted from its last ')'.
std::optional<ProcessTimes> read_process(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string line;
  // A process may end after its directory was listed; it is then skipped like any unreadable one.
  if (!std::getline(in, line)) return std::nullopt;
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(close + 1));
  std::string state;
  long long parent = 0;
  std::string skip;
  fields >> state >> parent;
  // These nine fields lie between the parent id and the user and system times.
  for (int i = 0; i < 9; ++i) fields >> skip;  // pgrp .. cmajflt
  std::uint64_t user = 0, system = 0;
  fields >> user >> system;
  if (!fields) return std::nullopt;
  return ProcessTimes{static_cast<pid_t>(parent), user + system};
}

}  // namespace

double machine_slowness(double load_average, unsigned usable_cpus, std::chrono::milliseconds startup,
                        std::chrono::milliseconds nominal_startup) {
  double slowness = 1.0;
  // The worse of the two ratios wins: load 12 on 4 cores gives 3, a 500 ms start against a nominal
  // 250 ms gives 2, so the result is 3.
  if (usable_cpus > 0) slowness = std::max(slowness, load_average / usable_cpus);
  if (nominal_startup.count() > 0) {
    slowness = std::max(slowness, static_cast<double>(startup.count()) / static_cast<double>(nominal_startup.count()));
  }
  return slowness;
}

double current_machine_slowness(std::chrono::milliseconds startup, std::chrono::milliseconds nominal_startup) {
  // Stays 0 if the file cannot be opened, which leaves the start-up ratio to decide.
  double load = 0;
  std::ifstream("/proc/loadavg") >> load;
  cpu_set_t set;
  CPU_ZERO(&set);
  const unsigned cpus = ::sched_getaffinity(0, sizeof set, &set) == 0 ? static_cast<unsigned>(CPU_COUNT(&set)) : 1;
  return machine_slowness(load, cpus, startup, nominal_startup);
}

std::chrono::milliseconds stretched(std::chrono::milliseconds limit, double slowness) {
  // A factor below 1 counts as 1, so a limit is never shortened; fractions of a millisecond are
  // dropped.
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(static_cast<double>(limit.count()) *
                                                                               std::max(slowness, 1.0)));
}

std::optional<std::uint64_t> process_tree_cpu_ticks(pid_t root) {
  std::map<pid_t, ProcessTimes> processes;
  if (DIR* proc = ::opendir("/proc")) {
    while (const dirent* entry = ::readdir(proc)) {
      const std::string name = entry->d_name;
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      if (auto times = read_process(name)) processes[static_cast<pid_t>(std::atoll(name.c_str()))] = *times;
    }
    ::closedir(proc);
  }
  if (!processes.contains(root)) return std::nullopt;
  std::multimap<pid_t, pid_t> children;
  // The files name only parents, so the links are turned round to walk downwards from the root.
  for (const auto& [pid, times] : processes) children.emplace(times.parent, pid);
  std::uint64_t ticks = 0;
  std::vector<pid_t> pending{root};
  while (!pending.empty()) {
    const pid_t pid = pending.back();
    pending.pop_back();
    // Every pending id is a key of the map, so this lookup adds no entry.
    ticks += processes[pid].ticks;
    auto [first, last] = children.equal_range(pid);
    for (auto it = first; it != last; ++it) pending.push_back(it->second);
  }
  return ticks;
}

ProgressWatch::ProgressWatch(PatienceClock::time_point start, std::uint64_t ticks, std::chrono::milliseconds idle_limit,
                             std::chrono::milliseconds ceiling)
    : start_(start), last_progress_(start), ticks_(ticks), idle_limit_(idle_limit), ceiling_(ceiling) {}

bool ProgressWatch::in_vain(PatienceClock::time_point now, std::uint64_t ticks) {
  // Tests for any change, not for growth: when a descendant ends, its ticks leave the sum and the
  // total can fall.
  if (ticks != ticks_) {
    ticks_ = ticks;
    last_progress_ = now;
  }
  idle_ = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_progress_);
  // The ceiling counts from the start and ends the wait even while progress goes on.
  return idle_ >= idle_limit_ || now - start_ >= ceiling_;
}

}  // namespace zur_common::testing
