// How many threads the pids cgroups above the process leave it, found from
// /proc/self/cgroup and /proc/self/mountinfo in either cgroup version, in a
// container whose mount shows only its own subtree, and across the limits
// of every level up to the mount point. The limit files live in a scratch
// tree standing in for the cgroup file systems.
#include "quorvel/diagnostic/process_headroom.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "zur-common/testing/scratch.hpp"

namespace diagnostic_process_headroom_test {

namespace {

namespace fs = std::filesystem;
using quorvel::diagnostic::tasks_left_in_cgroups;
using zur_common::testing::ScratchDir;
using zur_common::testing::write_text;

struct Limit {
  std::string level;  // under the scratch directory
  std::string max;
  std::string current;
};

struct Case {
  std::string what;
  std::vector<Limit> limits;
  std::string cgroup;     // /proc/self/cgroup
  std::string mountinfo;  // with @ standing for the scratch directory
  std::optional<std::uint64_t> left;
};

std::string replaced(std::string text, const std::string& scratch) {
  for (std::size_t at; (at = text.find('@')) != std::string::npos;) text.replace(at, 1, scratch);
  return text;
}

TEST(DiagnosticProcessHeadroom, TasksLeftAreTheLowestRoomOfEveryPidsCgroupAbove) {
  const std::string v1_mount = "41 30 0:36 / @/pids rw,nosuid,nodev,noexec,relatime shared:18 - cgroup cgroup rw,pids\n";
  const std::string v2_mount = "35 30 0:30 / @/unified rw,nosuid,nodev,noexec,relatime shared:9 - cgroup2 cgroup2 rw\n";
  const std::string memory_mount = "42 30 0:37 / @/memory rw,relatime shared:19 - cgroup cgroup rw,memory\n";
  const std::vector<Case> cases{
      {"v1, the tighter parent wins",
       {{"pids/a/b", "11", "9"}, {"pids/a", "100", "99"}},
       "8:pids:/a/b\n4:memory:/a\n0::/\n",
       v1_mount + memory_mount,
       1},
      {"v1, no limit on the way up", {{"pids/a", "max", "9"}}, "8:pids:/a/b\n", v1_mount, std::nullopt},
      {"v2, a level without a limit adds nothing",
       {{"unified/user.slice/app", "max", "5"}, {"unified/user.slice", "20", "15"}},
       "0::/user.slice/app\n",
       v2_mount,
       5},
      {"v2, the controller not enabled below", {{"unified/user.slice", "8", "2"}}, "0::/user.slice/app\n", v2_mount,
       6},
      {"more tasks than the limit (moved in later) leave none", {{"pids/full", "11", "12"}}, "8:pids:/full\n",
       v1_mount, 0},
      {"a container's mount shows only its own subtree",
       {{"c/inner", "7", "3"}, {"c", "50", "10"}},
       "9:pids:/docker/abc/inner\n",
       "50 40 0:36 /docker/abc @/c rw,relatime - cgroup cgroup rw,pids\n",
       4},
      {"a cgroup outside the mounted subtree is not looked for",
       {{"c", "5", "1"}},
       "9:pids:/docker/abcdef\n",
       "50 40 0:36 /docker/abc @/c rw,relatime - cgroup cgroup rw,pids\n",
       std::nullopt},
      {"an escaped blank in the mount point",
       {{"my dir/g", "3", "1"}},
       "8:pids:/g\n",
       "41 30 0:36 / @/my\\040dir rw - cgroup cgroup rw,pids\n",
       2},
      {"both versions mounted: the lower room counts",
       {{"pids/g", "30", "10"}, {"unified/g", "12", "4"}},
       "8:pids:/g\n0::/g\n",
       v1_mount + v2_mount,
       8},
      {"no pids controller anywhere", {{"memory/a", "3", "1"}}, "4:memory:/a\n", memory_mount, std::nullopt},
  };
  for (const Case& c : cases) {
    ScratchDir scratch("process-headroom");
    for (const Limit& limit : c.limits) {
      fs::create_directories(scratch.path() / limit.level);
      write_text(scratch.path() / limit.level / "pids.max", limit.max + "\n");
      write_text(scratch.path() / limit.level / "pids.current", limit.current + "\n");
      // A v2 level lists its page cache beside its pids files: the pids
      // counter never takes it off the tasks.
      write_text(scratch.path() / limit.level / "memory.stat", "inactive_file 5\ntotal_inactive_file 5\n");
    }
    EXPECT_EQ(tasks_left_in_cgroups(c.cgroup, replaced(c.mountinfo, scratch.path().string())), c.left) << c.what;
  }
}

}  // namespace

}  // namespace diagnostic_process_headroom_test
