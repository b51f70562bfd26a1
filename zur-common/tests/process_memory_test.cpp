// The process-memory reader over fake /proc and cgroup trees: the figures of
// the status and meminfo files, the room memory cgroups leave in either
// version (the tightest level up to the mount point, a container's subtree
// mount, the page cache the kernel reclaims counted as room), the room of
// the process limits with what the heaps hold unused, and the least of them
// all.
#include "zur-common/process_memory.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "zur-common/testing/scratch.hpp"

namespace process_memory_test {

namespace {

namespace fs = std::filesystem;
using zur_common::AddressLimits;
using zur_common::ProcessMemory;
using zur_common::read_process_memory;
using zur_common::testing::ScratchDir;
using zur_common::testing::write_text;

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

struct Level {
  std::string path;  // under the scratch directory
  std::string limit_file;
  std::string limit;
  std::string usage_file;
  std::string usage;
  std::string stat = {};  // memory.stat, when the level has one
};

std::string replaced(std::string text, const std::string& scratch) {
  for (std::size_t at; (at = text.find('@')) != std::string::npos;) text.replace(at, 1, scratch);
  return text;
}

// The words of a /proc status text other readers take (a task's user and
// thread count): the first word after the key, whatever white space comes
// before it, and none for a key no line starts with.
TEST(ProcessMemory, StatusWordsAndNumbers) {
  const std::string status = "Name:\tquorvel\nUid:\t1000\t1000\t1000\t1000\r\nThreads:  \t 7\nCapEff:\t0000000000200000\n";
  EXPECT_EQ(zur_common::status_word(status, "Uid:"), "1000");
  EXPECT_EQ(zur_common::whole_number(zur_common::status_word(status, "Threads:").value()), 7u);
  EXPECT_EQ(zur_common::status_word(status, "CapEff:"), "0000000000200000");
  EXPECT_EQ(zur_common::status_word(status, "VmRSS:"), std::nullopt);
  EXPECT_EQ(zur_common::whole_number("12 \n"), 12u);
  EXPECT_EQ(zur_common::whole_number("12kB"), std::nullopt);
  EXPECT_EQ(zur_common::whole_number(""), std::nullopt);
}

// A file that cannot be read is empty text, whatever the reason: a cgroup
// path that names a directory must not end the reading with an exception.
TEST(ProcessMemory, AFileThatCannotBeReadIsEmpty) {
  const zur_common::testing::ScratchDir scratch;
  zur_common::testing::write_text(scratch.path() / "status", "VmRSS:\t4 kB\n");
  EXPECT_EQ(zur_common::small_file_text(scratch.path() / "status"), "VmRSS:\t4 kB\n");
  EXPECT_EQ(zur_common::small_file_text(scratch.path() / "missing"), "");
  EXPECT_EQ(zur_common::small_file_text(scratch.path()), "");
}

TEST(ProcessMemory, TheRoomIsTheLeastOfHostCgroupAndProcessLimits) {
  const std::string v1 = "42 30 0:37 / @/memory rw,relatime - cgroup cgroup rw,memory\n";
  const std::string v2 = "35 30 0:30 / @/unified rw,nosuid - cgroup2 cgroup2 rw\n";
  struct Case {
    std::string what;
    std::vector<Level> levels;
    std::string cgroup;     // /proc/self/cgroup
    std::string mountinfo;  // with @ standing for the scratch directory
    AddressLimits limits;
    std::optional<std::uint64_t> cgroup_room;
    std::optional<std::uint64_t> room;
  };
  const auto v1_level = [](std::string path, std::uint64_t limit, std::uint64_t usage) {
    return Level{std::move(path), "memory.limit_in_bytes", std::to_string(limit), "memory.usage_in_bytes",
                 std::to_string(usage)};
  };
  const auto v2_level = [](std::string path, std::string limit, std::uint64_t usage) {
    return Level{std::move(path), "memory.max", std::move(limit), "memory.current", std::to_string(usage)};
  };
  std::vector<Case> cases{
      {"no cgroup: the host's available memory", {}, "0::/\n", "", {}, std::nullopt, 4096 * kMiB},
      {"v2: the process's own cgroup limit less its usage",
       {v2_level("unified/app", std::to_string(600 * kMiB), 100 * kMiB)},
       "0::/app\n",
       v2,
       {},
       500 * kMiB,
       500 * kMiB},
      {"v2: a tighter parent, a level without a limit",
       {v2_level("unified/a/b", "max", 5 * kMiB), v2_level("unified/a", std::to_string(300 * kMiB), 250 * kMiB)},
       "0::/a/b\n",
       v2,
       {},
       50 * kMiB,
       50 * kMiB},
      {"v1: the memory controller's hierarchy",
       {v1_level("memory/job", 800 * kMiB, 300 * kMiB)},
       "9:pids:/other\n4:memory:/job\n",
       v1 + v2,
       {},
       500 * kMiB,
       500 * kMiB},
      {"v1: usage above the limit leaves nothing",
       {v1_level("memory/job", 100 * kMiB, 120 * kMiB)},
       "4:memory:/job\n",
       v1,
       {},
       0,
       0},
      {"a container's mount shows only its own subtree",
       {v2_level("c", std::to_string(64 * kMiB), 16 * kMiB)},
       "0::/docker/abc\n",
       "50 40 0:36 /docker/abc @/c rw - cgroup2 cgroup2 rw\n",
       {},
       48 * kMiB,
       48 * kMiB},
      {"an address-space limit tighter than the cgroup",
       {v2_level("unified/app", std::to_string(600 * kMiB), 100 * kMiB)},
       "0::/app\n",
       v2,
       {.address_space = 300 * kMiB, .data = std::nullopt},
       500 * kMiB,
       100 * kMiB},
      {"a data limit against the data segment",
       {},
       "0::/\n",
       "",
       {.address_space = 8192 * kMiB, .data = 150 * kMiB},
       std::nullopt,
       100 * kMiB},
  };
  // Cgroups that have lived a while sit near their limits with page cache,
  // which the kernel reclaims before it kills: only the rest is held.
  const auto cached = [](Level level, std::string stat) {
    level.stat = std::move(stat);
    return level;
  };
  const std::vector<Case> cache_cases{
      {"v1: a 200 MiB cgroup full of cache, counted for its subtree",
       {cached(v1_level("memory/job", 200 * kMiB, 198 * kMiB),
               "cache 180000000\ninactive_file 1000\nactive_file 4194304\ntotal_cache 180000000\n"
               "total_inactive_file " + std::to_string(170 * kMiB) + "\ntotal_active_file 4194304\n")},
       "4:memory:/job\n",
       v1,
       {},
       172 * kMiB,
       172 * kMiB},
      {"v1: without hierarchical figures, the level's own",
       {cached(v1_level("memory/job", 200 * kMiB, 198 * kMiB),
               "total_inactive_files 1\ninactive_file " + std::to_string(150 * kMiB) + "\n")},
       "4:memory:/job\n",
       v1,
       {},
       152 * kMiB,
       152 * kMiB},
      {"v2: a 1.5 GiB cgroup holding 1.4 GiB of cache",
       {cached(v2_level("unified/app", std::to_string(1536 * kMiB), 1530 * kMiB),
               "anon 100000000\nfile 1500000000\nactive_file 10485760\ninactive_file " +
                   std::to_string(1434 * kMiB) + "\n")},
       "0::/app\n",
       v2,
       {},
       1440 * kMiB,
       1440 * kMiB},
      {"v2: each level less its own cache, the parent tighter",
       {cached(v2_level("unified/a/b", std::to_string(1024 * kMiB), 900 * kMiB),
               "inactive_file " + std::to_string(800 * kMiB) + "\n"),
        cached(v2_level("unified/a", std::to_string(1000 * kMiB), 990 * kMiB),
               "inactive_file " + std::to_string(790 * kMiB) + "\n")},
       "0::/a/b\n",
       v2,
       {},
       800 * kMiB,
       800 * kMiB},
      {"v2: cache figures above the usage hold nothing",
       {cached(v2_level("unified/app", std::to_string(300 * kMiB), 100 * kMiB),
               "inactive_file " + std::to_string(400 * kMiB) + "\n")},
       "0::/app\n",
       v2,
       {},
       300 * kMiB,
       300 * kMiB},
      {"v2: a stat file without the figure holds all its usage",
       {cached(v2_level("unified/app", std::to_string(300 * kMiB), 100 * kMiB), "anon 1\nfile 2\n")},
       "0::/app\n",
       v2,
       {},
       200 * kMiB,
       200 * kMiB},
  };
  cases.insert(cases.end(), cache_cases.begin(), cache_cases.end());
  for (const Case& c : cases) {
    ScratchDir scratch("process-memory");
    const fs::path proc = scratch.path() / "proc";
    fs::create_directories(proc / "self");
    write_text(proc / "self" / "status",
               "VmHWM:\t 307200 kB\nVmRSS:\t 102400 kB\nVmSize:\t 204800 kB\nVmData:\t 51200 kB\n");
    write_text(proc / "meminfo", "MemTotal:\t 8388608 kB\nMemAvailable:\t 4194304 kB\n");
    write_text(proc / "self" / "cgroup", c.cgroup);
    write_text(proc / "self" / "mountinfo", replaced(c.mountinfo, scratch.path().string()));
    for (const Level& level : c.levels) {
      fs::create_directories(scratch.path() / level.path);
      write_text(scratch.path() / level.path / level.limit_file, level.limit + "\n");
      write_text(scratch.path() / level.path / level.usage_file, level.usage + "\n");
      if (!level.stat.empty()) write_text(scratch.path() / level.path / "memory.stat", level.stat);
    }
    const ProcessMemory memory = read_process_memory(proc, c.limits);
    EXPECT_EQ(memory.resident, 100 * kMiB) << c.what;
    EXPECT_EQ(memory.peak_resident, 300 * kMiB) << c.what;
    EXPECT_EQ(memory.host_available, 4096 * kMiB) << c.what;
    EXPECT_EQ(memory.cgroup_room, c.cgroup_room) << c.what;
    EXPECT_EQ(memory.room(), c.room) << c.what;
  }
}

// Freed heap memory stays mapped, and each heap beside the first reserves
// 64 MiB of address space at once: both count in VmSize, the writable part
// in VmData, and the next allocations reuse them. So allocations may take
// them, a new mapping may not.
TEST(ProcessMemory, WhatTheHeapsHoldUnusedIsRoomForAllocationsUnderALimit) {
  const std::string report =
      "<malloc version=\"1\">\n"
      "<heap nr=\"0\">\n<sizes>\n</sizes>\n"
      "<total type=\"fast\" count=\"2\" size=\"1048576\"/>\n"
      "<total type=\"rest\" count=\"7\" size=\"3145728\"/>\n"
      "<system type=\"current\" size=\"8388608\"/>\n<system type=\"max\" size=\"8388608\"/>\n"
      "<aspace type=\"total\" size=\"8388608\"/>\n<aspace type=\"mprotect\" size=\"8388608\"/>\n"
      "</heap>\n"
      "<heap nr=\"1\">\n<sizes>\n  <size from=\"33\" to=\"48\" total=\"96\" count=\"2\"/>\n</sizes>\n"
      "<total type=\"fast\" count=\"0\" size=\"0\"/>\n"
      "<total type=\"rest\" count=\"40\" size=\"" + std::to_string(60 * kMiB) + "\"/>\n"
      "<system type=\"current\" size=\"" + std::to_string(100 * kMiB) + "\"/>\n"
      "<system type=\"max\" size=\"" + std::to_string(120 * kMiB) + "\"/>\n"
      "<aspace type=\"total\" size=\"" + std::to_string(100 * kMiB) + "\"/>\n"
      "<aspace type=\"mprotect\" size=\"" + std::to_string(110 * kMiB) + "\"/>\n"
      "<aspace type=\"subheaps\" size=\"2\"/>\n"
      "</heap>\n"
      "<total type=\"fast\" count=\"2\" size=\"1048576\"/>\n"
      "<total type=\"rest\" count=\"47\" size=\"999999999\"/>\n"
      "<total type=\"mmap\" count=\"0\" size=\"0\"/>\n"
      "<aspace type=\"total\" size=\"999999999\"/>\n"
      "</malloc>\n";
  const zur_common::HeapSpare spare = zur_common::heap_spare_in(report);
  EXPECT_EQ(spare, (zur_common::HeapSpare{
                       .free_blocks = 64 * kMiB, .writable_unused = 10 * kMiB, .reserved_unused = 18 * kMiB}));
  EXPECT_EQ(zur_common::heap_spare_in(""), zur_common::HeapSpare{});

  // A build's resident growth set against a limit whose VmSize holds much
  // freed heap: 300 MiB mapped under 404 MiB, of which 92 MiB lies unused
  // in the heaps (82 MiB of it writable).
  ScratchDir scratch("process-memory-heap");
  const fs::path proc = scratch.path() / "proc";
  fs::create_directories(proc / "self");
  write_text(proc / "self" / "status", "VmRSS:\t 102400 kB\nVmSize:\t 307200 kB\nVmData:\t 204800 kB\n");
  write_text(proc / "meminfo", "MemAvailable:\t 4194304 kB\n");
  struct Case {
    std::string what;
    AddressLimits limits;
    std::uint64_t left;
    std::uint64_t heap_spare;
  };
  const std::vector<Case> cases{
      {"address space", {.address_space = 404 * kMiB, .data = std::nullopt}, 104 * kMiB, 92 * kMiB},
      {"data", {.address_space = std::nullopt, .data = 250 * kMiB}, 50 * kMiB, 74 * kMiB},
  };
  for (const Case& c : cases) {
    const ProcessMemory memory = read_process_memory(proc, c.limits, spare);
    ASSERT_TRUE(memory.limit_room.has_value()) << c.what;
    EXPECT_EQ(memory.limit_room->bytes, c.left) << c.what;
    EXPECT_EQ(memory.limit_room->heap_spare, c.heap_spare) << c.what;
    EXPECT_EQ(memory.room(), c.left + c.heap_spare) << c.what;
  }
  // No limit, no spare counted: the host's memory is what it is.
  EXPECT_EQ(read_process_memory(proc, {}, spare).room(), 4096 * kMiB);
}

// Reading this process never restarts its peak: the peak read after a large
// block came and went still holds it.
TEST(ProcessMemory, ThisProcessHasFiguresAndItsPeakIsNeverRestarted) {
  constexpr std::size_t kBlock = 128 << 20;
  {
    std::vector<char> block(kBlock, 1);
    volatile char keep = block[kBlock - 1];
    (void)keep;
  }
  const ProcessMemory first = read_process_memory();
  ASSERT_TRUE(first.resident.has_value());
  ASSERT_TRUE(first.peak_resident.has_value());
  EXPECT_GE(*first.peak_resident, kBlock);
  const ProcessMemory second = read_process_memory();
  EXPECT_GE(second.peak_resident, first.peak_resident);
  EXPECT_TRUE(second.room().has_value());
}

}  // namespace

}  // namespace process_memory_test
