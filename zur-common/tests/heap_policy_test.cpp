#include "zur-common/heap_policy.hpp"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

namespace heap_policy_test {

namespace {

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

TEST(HeapArenaCap, ReservesAnEighthOfTheLimitAtMostAndAtLeastOneHeap) {
  struct Case {
    std::optional<std::uint64_t> limit;
    std::optional<std::uint64_t> cap;
  };
  constexpr std::uint64_t MiB = std::uint64_t{1} << 20;
  for (const Case& c : {Case{std::nullopt, std::nullopt}, Case{400 * MiB, 1}, Case{2000 * MiB, 3},
                        Case{std::uint64_t{64} << 30, 128}}) {
    EXPECT_EQ(zur_common::heap_arena_cap(c.limit), c.cap) << c.limit.value_or(0);
  }
}

TEST_F(HeapPolicy, AnAddressSpaceLimitCapsTheHeapsEvenWhenTheUserTunesTheRest) {
  static constexpr rlimit kOneGibibyte{.rlim_cur = rlim_t{1} << 30, .rlim_max = rlim_t{1} << 30};
  const auto at_most_two = [](int status) { return WIFEXITED(status) && WEXITSTATUS(status) <= 2; };
  EXPECT_EXIT(
      {
        ::setenv("GLIBC_TUNABLES", "glibc.malloc.hugetlb=1", 1);
        if (::setrlimit(RLIMIT_AS, &kOneGibibyte) != 0) std::_Exit(101);
        zur_common::tune_heap();
        allocate_on_eight_threads_and_exit();
      },
      at_most_two, "");
}

}  // namespace

}  // namespace heap_policy_test
