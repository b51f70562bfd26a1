/*
 * Checks when smaller malloc heaps are chosen for a process under a memory limit, and that a
 * program restarted with them really gets them. The decision is tested as a table over plain text
 * inputs, independent of the machine. The restart is tested for real: a forked child limits its
 * address space and starts this binary again with a filter for the same test, and the new run
 * inspects itself and reports through its exit code, which the parent reads.
 */
#include "zur-common/small_heaps.hpp"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "zur-common/process_memory.hpp"

namespace small_heaps_test {

namespace {

using zur_common::AddressLimits;
using zur_common::SmallHeaps;

constexpr std::uint64_t MiB = std::uint64_t{1} << 20;

// The cases below edit this text by exact match, so the spacing inside each line matters to them.
constexpr std::string_view kMeminfo =
    "MemTotal:       24576000 kB\n"
    "HugePages_Total:       0\n"
    "HugePages_Free:        0\n"
    "Hugepagesize:       2048 kB\n";

TEST(SmallHeaps, AskedForOnlyUnderALimitWhereNoHugePagesAreKept) {
  // Either limit on its own is enough to ask for small heaps; the other stays unset in each of
  // these two.
  const AddressLimits address{.address_space = 1100 * MiB, .data = std::nullopt};
  const AddressLimits data{.address_space = std::nullopt, .data = 400 * MiB};
  // The heap size is four huge pages: 4 * 2048 kB = 8 MiB.
  const SmallHeaps small{.tunables = "glibc.malloc.hugetlb=2", .heap_bytes = 8 * MiB};
  struct Case {
    const char* name;
    AddressLimits limits;
    // Unset and empty differ: an empty string still counts as the user's own setting and turns
    // small heaps off.
    std::optional<std::string_view> user_tunables;
    std::string meminfo;
    std::string_view overcommit;
    // Compared as major then minor: 2.35 is accepted and 2.34 is not, while 3.0 is accepted
    // although its minor number is below 35.
    std::string_view version;
    std::optional<SmallHeaps> expected;
  };
  const std::string meminfo(kMeminfo);
  // Swaps the first occurrence of `from`, which must be present, since replacing at a failed find
  // throws std::out_of_range. An empty `to` removes the text, which is how a whole line goes
  // missing.
  const auto with = [&](std::string_view from, std::string_view to) {
    std::string text = meminfo;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const Case cases[] = {
      {"address-space limit", address, std::nullopt, meminfo, "0\n", "2.36", small},
      {"data limit", data, std::nullopt, meminfo, "0\n", "2.35", small},
      {"no limit", AddressLimits{}, std::nullopt, meminfo, "0\n", "2.36", std::nullopt},
      {"the user's own tunables", address, "", meminfo, "0\n", "2.36", std::nullopt},
      {"huge pages kept", address, std::nullopt, with("HugePages_Total:       0", "HugePages_Total:      16"), "0\n",
       "2.36", std::nullopt},
      {"huge pages handed out on demand", address, std::nullopt, meminfo, "4\n", "2.36", std::nullopt},
      {"overcommit unreadable", address, std::nullopt, meminfo, "", "2.36", std::nullopt},
      {"no count of huge pages", address, std::nullopt, with("HugePages_Total:       0\n", ""), "0\n", "2.36",
       std::nullopt},
      {"gigantic default pages", address, std::nullopt, with("2048 kB", "1048576 kB"), "0\n", "2.36", std::nullopt},
      {"no huge page size", address, std::nullopt, with("Hugepagesize:       2048 kB\n", ""), "0\n", "2.36",
       std::nullopt},
      {"a C library without the setting", address, std::nullopt, meminfo, "0\n", "2.34", std::nullopt},
      {"a later C library", address, std::nullopt, meminfo, "0\n", "3.0", small},
      {"an unreadable version", address, std::nullopt, meminfo, "0\n", "2", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(zur_common::small_heaps_for(c.limits, c.user_tunables, c.meminfo, c.overcommit, c.version), c.expected)
        << c.name;
  }
}

// Has to match the suite and name of the test below exactly, or the restarted program would not
// reach its checks.
constexpr const char* kThisTest = "--gtest_filter=SmallHeaps.TheProgramStartedAgainUnderALimitHasSmallHeaps";

// Gives 0 when the field cannot be read; in the restarted process that shows up as no growth, exit
// code 12.
std::uint64_t mapped_now() {
  return zur_common::kibibyte_field(zur_common::small_file_text("/proc/self/status"), "VmSize:").value_or(0);
}

// In the started process: the heaps' size is kept, the environment is the
// user's again, and a new thread's heap reserves that size. Exits 0 when all
// hold.
[[noreturn]] void check_the_restarted_process() {
  // Comes first because the checks after it look at what it leaves behind: the kept heap size and
  // the cleared variables.
  zur_common::adopt_small_heaps();
  const std::uint64_t expected =
      4 * zur_common::kibibyte_field(zur_common::small_file_text("/proc/meminfo"), "Hugepagesize:").value_or(0);
  if (zur_common::heap_reservation_bytes() != expected) std::_Exit(10);
  if (std::getenv("GLIBC_TUNABLES") != nullptr || std::getenv("ZUR_SMALL_HEAP_BYTES") != nullptr) std::_Exit(11);
  // The thread's first block takes a heap of its own; beside it, the
  // thread's stack is all it maps.
  const std::uint64_t before = mapped_now() + zur_common::default_thread_stack_bytes();
  std::uint64_t grown = 0;
  std::thread([&grown, before] {
    void* block = std::malloc(4096);
    const std::uint64_t after = mapped_now();
    // The sizes are unsigned, so a plain subtraction would wrap to a huge number if less was
    // mapped than allowed for.
    grown = after > before ? after - before : 0;
    std::free(block);
  }).join();
  // Without this check, a thread served from an existing heap would pass the upper bound below
  // without showing anything about the size of a new one.
  if (grown == 0) std::_Exit(12);
  std::_Exit(grown <= expected ? 0 : 13);
}

TEST(SmallHeaps, TheProgramStartedAgainUnderALimitHasSmallHeaps) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator replaces the C library's";
#endif
  // Tells the restarted run from the first one. It must come before the fork, or the restarted
  // program would fork and restart again; the call does not return.
  if (std::getenv("ZUR_SMALL_HEAP_BYTES") != nullptr) check_the_restarted_process();
  // The limit and the restart happen in a child, so the test runner keeps its own limits and
  // process image.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::unsetenv("GLIBC_TUNABLES");
    rlimit limit{};
    // The limit sits 1024 MiB above what is already mapped, leaving the child room to go on, and
    // it stays in force across an exec.
    limit.rlim_cur = limit.rlim_max = mapped_now() + 1024 * MiB;
    if (::setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(20);
    // Asked only after the tunables are unset and the limit is in place, since both decide the
    // answer.
    const auto heaps = zur_common::small_heaps_available();
    // This machine keeps huge pages, or its C library has no small heaps.
    if (!heaps) std::_Exit(22);
    const std::string argv[] = {"/proc/self/exe", kThisTest};
    zur_common::restart_with_small_heaps(*heaps, argv);
    // Reached only if the restart call returns, meaning this process was not replaced.
    std::_Exit(21);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // The child can only report through its exit code, so the skip is declared here, in the process
  // whose results are shown.
  if (WEXITSTATUS(status) == 22) GTEST_SKIP() << "this machine keeps huge pages, or its C library has no small heaps";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: the heaps' size, 11: the environment, 12: no new heap, 13: a large heap, "
                                       "21: not restarted";
}

}  // namespace

}  // namespace small_heaps_test
