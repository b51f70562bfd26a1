#include "zur-common/heap_policy.hpp"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <barrier>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "zur-common/process_memory.hpp"

namespace heap_policy_test {

namespace {

using zur_common::HeapKeeping;
using zur_common::LimitRoom;
using zur_common::ProcessMemory;

constexpr std::uint64_t KiB = std::uint64_t{1} << 10;
constexpr std::uint64_t MiB = std::uint64_t{1} << 20;
constexpr std::uint64_t GiB = std::uint64_t{1} << 30;

constexpr std::size_t kBlock = std::size_t{16} << 20;

// Exits 5 when a freed 16 MiB block stayed in the heap for the next
// allocation, 1 when it went back to the system.
[[noreturn]] void free_a_block_and_exit() {
  void* block = std::malloc(kBlock);
  if (block == nullptr) std::_Exit(2);
  std::memset(block, 1, kBlock);
  std::free(block);
  std::_Exit(::mallinfo2().fordblks >= kBlock ? 5 : 1);
}

// Each case runs in a fresh process: the settings are the process's, and the
// allocator adapts its own as blocks come and go.
class HeapPolicy : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's allocator replaces the C library's";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
};

TEST_F(HeapPolicy, AFreedBlockStaysInTheHeapForTheNextPhase) {
  EXPECT_EXIT(
      {
        ::unsetenv("GLIBC_TUNABLES");
        zur_common::tune_heap();
        free_a_block_and_exit();
      },
      ::testing::ExitedWithCode(5), "");
}

// The allocator's defaults map a block that large on its own and unmap it
// when it is freed; the user's own settings keep them.
TEST_F(HeapPolicy, TheUsersOwnSettingsStand) {
  EXPECT_EXIT(
      {
        ::setenv("GLIBC_TUNABLES", "", 1);
        zur_common::tune_heap();
        free_a_block_and_exit();
      },
      ::testing::ExitedWithCode(1), "");
}

// The heaps the C library keeps, from its own report of them.
int heap_count() {
  char* text = nullptr;
  std::size_t size = 0;
  FILE* report = ::open_memstream(&text, &size);
  if (report == nullptr || ::malloc_info(0, report) != 0) std::_Exit(100);
  std::fclose(report);
  int heaps = 0;
  for (std::string_view rest(text, size); rest.find("<heap nr=") != std::string_view::npos;) {
    rest.remove_prefix(rest.find("<heap nr=") + 1);
    ++heaps;
  }
  std::free(text);
  return heaps;
}

// Eight threads that each allocate while all are alive: without a cap each
// takes a heap of its own (and 64 MiB of address space with it), as a quiet
// machine shows; a busy one may let them share. Exits with the number of heaps.
[[noreturn]] void allocate_on_eight_threads_and_exit() {
  std::barrier all(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&all] {
      void* block = std::malloc(4096);
      all.arrive_and_wait();
      std::free(block);
    });
  }
  for (auto& thread : threads) thread.join();
  std::_Exit(heap_count());
}

// Lowers this process's address-space limit to what it maps now and `room`
// more; exits 101 when it cannot.
void leave_address_room(std::uint64_t room) {
  const auto mapped = zur_common::kibibyte_field(zur_common::small_file_text("/proc/self/status"), "VmSize:");
  if (!mapped) std::_Exit(100);
  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(101);
  limit.rlim_cur = *mapped + room;
  if (::setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(101);
}

// A process with little room left keeps little free: freeing 48 MiB of small
// blocks under 256 MiB of address room hands most of it back at once, where
// the fixed 512 MiB kept would have held all of it.
TEST_F(HeapPolicy, AFreedHeapGoesBackWhenTheRoomIsSmall) {
  EXPECT_EXIT(
      {
        ::unsetenv("GLIBC_TUNABLES");
        leave_address_room(256 * MiB);
        zur_common::tune_heap();
        std::vector<void*> blocks(768);
        for (void*& block : blocks) {
          block = std::malloc(64 * KiB);
          if (block == nullptr) std::_Exit(2);
          std::memset(block, 1, 64 * KiB);
        }
        for (void* block : blocks) std::free(block);
        std::_Exit(::mallinfo2().fordblks >= kBlock ? 5 : 1);
      },
      ::testing::ExitedWithCode(1), "");
}

// A heap top kept free from a roomier moment holds address space that a
// large mapping needs: under an address-space limit it goes back before the
// mapping; without a limit the heap keeps it for the next phase.
TEST_F(HeapPolicy, UnderAnAddressLimitTheFreeHeapTopGoesBackForALargeMapping) {
  struct Case {
    const char* name;
    bool limited;
    // 3: the mapping found room; 2: it did not; 4: the heap kept its top; 1: it did not.
    int exit_code;
  };
  for (const Case& c : {Case{"under an address-space limit", true, 3}, Case{"without a limit", false, 4}}) {
    EXPECT_EXIT(
        {
          ::unsetenv("GLIBC_TUNABLES");
          ::mallopt(M_TRIM_THRESHOLD, 1 << 30);
          ::mallopt(M_TOP_PAD, 0);
          ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
          std::vector<void*> blocks(1536);
          for (void*& block : blocks) {
            block = std::malloc(64 * KiB);
            if (block == nullptr) std::_Exit(6);
            std::memset(block, 1, 64 * KiB);
          }
          for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) std::free(*it);
          if (c.limited) leave_address_room(32 * MiB);
          zur_common::release_address_space();
          if (!c.limited) std::_Exit(::mallinfo2().fordblks >= 64 * MiB ? 4 : 1);
          void* mapping = ::mmap(nullptr, 64 * MiB, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
          std::_Exit(mapping != MAP_FAILED ? 3 : 2);
        },
        ::testing::ExitedWithCode(c.exit_code), "")
        << c.name;
  }
}

TEST(HeapKeeping, KeepsAnEighthOfTheRoomAtMost512MiB) {
  struct Case {
    const char* name;
    ProcessMemory reading;
    HeapKeeping keeping;
  };
  const Case cases[] = {
      {"nothing known", {}, {.kept_free = 512 * MiB, .top_pad = 64 * MiB}},
      {"a roomy host", {.host_available = 16 * GiB}, {.kept_free = 512 * MiB, .top_pad = 64 * MiB}},
      // A 450 MB cgroup that the process has just entered.
      {"a small cgroup",
       {.host_available = 16 * GiB, .cgroup_room = 440 * MiB},
       {.kept_free = 55 * MiB, .top_pad = 55 * MiB / 8}},
      {"an address limit",
       {.host_available = 16 * GiB, .limit_room = LimitRoom{.bytes = GiB, .limit = 2 * GiB, .limit_name = "data"}},
       {.kept_free = 128 * MiB, .top_pad = 16 * MiB}},
      // What the heaps hold unused is kept memory already, not room to keep more in.
      {"an address limit with heap spare",
       {.host_available = 16 * GiB,
        .limit_room = LimitRoom{.bytes = GiB, .limit = 2 * GiB, .limit_name = "data", .heap_spare = 512 * MiB}},
       {.kept_free = 128 * MiB, .top_pad = 16 * MiB}},
      {"the least of the three",
       {.host_available = 2 * GiB,
        .cgroup_room = 800 * MiB,
        .limit_room = LimitRoom{.bytes = 4 * GiB, .limit = 5 * GiB, .limit_name = "address-space"}},
       {.kept_free = 100 * MiB, .top_pad = 100 * MiB / 8}},
      // No room at all keeps what the C library keeps untuned.
      {"a full cgroup", {.host_available = 16 * GiB, .cgroup_room = 0}, {.kept_free = 128 * KiB, .top_pad = 128 * KiB}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(zur_common::heap_keeping(c.reading), c.keeping) << c.name;
  }
}

// The end of a phase hands the free heap back once an eighth of the resident
// room lies free, and counts the free heap only when the process holds that
// much. Pages handed back stay mapped: near an address-space or data limit
// handing them back gains nothing and costs a system call per free run of
// pages, over and over.
TEST(HeapKeeping, ReleasesOnceWhatLiesFreePassesWhatTheRoomKeeps) {
  struct Case {
    const char* name;
    ProcessMemory reading;
    std::uint64_t free;
    bool counted;
    bool released;
  };
  const ProcessMemory small_room{.resident = 300 * MiB, .host_available = 16 * GiB, .cgroup_room = 80 * MiB};
  const ProcessMemory roomy_small{.resident = 300 * MiB, .host_available = 16 * GiB};
  const ProcessMemory roomy_large{.resident = 2 * GiB, .host_available = 16 * GiB};
  const ProcessMemory near_address_limit{
      .resident = 300 * MiB,
      .host_available = 16 * GiB,
      .limit_room = LimitRoom{.bytes = 20 * MiB, .limit = 1400 * MiB, .limit_name = "address-space"}};
  const ProcessMemory near_data_limit{
      .resident = 2 * GiB,
      .host_available = 16 * GiB,
      .cgroup_room = 3 * GiB,
      .limit_room = LimitRoom{.bytes = 0, .limit = 3 * GiB, .limit_name = "data"}};
  const Case cases[] = {
      {"small room, 20 MiB free", small_room, 20 * MiB, true, true},
      {"small room, 5 MiB free", small_room, 5 * MiB, true, false},
      {"roomy, holding less than is kept", roomy_small, 200 * MiB, false, false},
      {"roomy, 600 MiB free", roomy_large, 600 * MiB, true, true},
      {"roomy, 400 MiB free", roomy_large, 400 * MiB, true, false},
      {"near an address-space limit, 20 MiB free", near_address_limit, 20 * MiB, false, false},
      {"near a data limit, in a 3 GiB cgroup room, 300 MiB free", near_data_limit, 300 * MiB, true, false},
      {"near a data limit, in a 3 GiB cgroup room, 400 MiB free", near_data_limit, 400 * MiB, true, true},
  };
  for (const Case& c : cases) {
    bool counted = false;
    const bool released = zur_common::worth_releasing(c.reading, [&] {
      counted = true;
      return c.free;
    });
    EXPECT_EQ(released, c.released) << c.name;
    EXPECT_EQ(counted, c.counted) << c.name;
  }
}

TEST(HeapArenaCap, OneHeapPerThreadWhileHalfTheRoomHoldsTheirReservations) {
  constexpr zur_common::ThreadReservation kLarge{.heap = 64 * MiB, .stack = 8 * MiB};
  constexpr zur_common::ThreadReservation kSmall{.heap = 8 * MiB, .stack = 8 * MiB};
  struct Case {
    std::optional<std::uint64_t> room;
    std::uint64_t mapped_later;
    std::uint64_t threads;
    zur_common::ThreadReservation each;
    std::optional<std::uint64_t> cap;
  };
  const Case cases[] = {
      {std::nullopt, 0, 20, kLarge, std::nullopt},
      {0, 0, 20, kLarge, 1},
      {100 * MiB, 0, 20, kLarge, 1},
      // A 1.5 GB limit less what the program maps at start: main's heap and
      // 8 more, with their threads' stacks.
      {1200 * MiB, 0, 20, kLarge, 9},
      // An 800 MB limit likewise.
      {550 * MiB, 0, 20, kLarge, 4},
      {64 * GiB, 0, 20, kLarge, 20},
      {64 * GiB, 0, 0, kLarge, 1},
      // A run whose device will take most of the room: 70 MiB for
      // reservations holds four more small heaps and their threads, and no
      // large heap.
      {1100 * MiB, 960 * MiB, 20, kLarge, 1},
      {1100 * MiB, 960 * MiB, 20, kSmall, 5},
      {1100 * MiB, 1100 * MiB, 20, kSmall, 1},
      // Room enough for a dozen small heaps, but the threads' work holds three
      // more threads at most.
      {400 * MiB, 0, 20, kSmall, 4},
      {400 * MiB, 0, 3, kSmall, 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(zur_common::heap_arena_cap(c.room, c.mapped_later, c.threads, c.each), c.cap)
        << c.room.value_or(0) << " " << c.mapped_later << " " << c.threads << " " << c.each.heap;
  }
}

// Under 768 MiB of room, eight threads would each take a heap of their own
// (8 x 64 MiB reserved, plus their stacks); the cap keeps them to seven.
TEST_F(HeapPolicy, AnAddressSpaceLimitCapsTheHeapsEvenWhenTheUserTunesTheRest) {
  const auto at_most_seven = [](int status) { return WIFEXITED(status) && WEXITSTATUS(status) <= 7; };
  EXPECT_EXIT(
      {
        ::setenv("GLIBC_TUNABLES", "glibc.malloc.hugetlb=1", 1);
        leave_address_room(768 * MiB);
        zur_common::tune_heap();
        zur_common::cap_heap_arenas(64);
        allocate_on_eight_threads_and_exit();
      },
      at_most_seven, "");
}

// What the run maps later (a simulated device's tile memory) is not the
// heaps' to take: with 512 of 768 MiB spoken for, eight threads share three
// heaps, where they would otherwise take seven and leave the device no room.
TEST_F(HeapPolicy, WhatTheRunMapsLaterIsLeftOutOfTheHeapsRoom) {
  const auto at_most_three = [](int status) { return WIFEXITED(status) && WEXITSTATUS(status) <= 3; };
  EXPECT_EXIT(
      {
        ::unsetenv("GLIBC_TUNABLES");
        leave_address_room(768 * MiB);
        zur_common::tune_heap();
        zur_common::cap_heap_arenas(64, 512 * MiB);
        allocate_on_eight_threads_and_exit();
      },
      at_most_three, "");
}

// Small heaps pay off where the room holds more than one of them with its
// thread: with 768 MiB left, unless the run will map nearly all of it later.
TEST_F(HeapPolicy, SmallHeapsPayOffWhereTheRoomHoldsMoreThanOne) {
  struct Case {
    std::uint64_t mapped_later;
    int pays_off;
  };
  const Case cases[] = {{0, 1}, {640 * MiB, 1}, {740 * MiB, 0}, {768 * MiB, 0}};
  for (const Case& c : cases) {
    EXPECT_EXIT(
        {
          leave_address_room(768 * MiB);
          std::_Exit(zur_common::small_heaps_pay_off(20, c.mapped_later, 8 * MiB) ? 1 : 0);
        },
        ::testing::ExitedWithCode(c.pays_off), "")
        << c.mapped_later;
  }
}

}  // namespace

}  // namespace heap_policy_test
