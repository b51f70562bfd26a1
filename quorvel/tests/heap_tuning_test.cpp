#include "quorvel/heap_tuning.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>

namespace heap_tuning_test {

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
class HeapTuning : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's allocator replaces the C library's";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
};

TEST_F(HeapTuning, AFreedBlockStaysInTheHeapForTheNextPhase) {
  EXPECT_EXIT(
      {
        ::unsetenv("GLIBC_TUNABLES");
        quorvel::tune_heap();
        free_a_block_and_exit();
      },
      ::testing::ExitedWithCode(5), "");
}

// The allocator's defaults map a block that large on its own and unmap it
// when it is freed; the user's own settings keep them.
TEST_F(HeapTuning, TheUsersOwnSettingsStand) {
  EXPECT_EXIT(
      {
        ::setenv("GLIBC_TUNABLES", "", 1);
        quorvel::tune_heap();
        free_a_block_and_exit();
      },
      ::testing::ExitedWithCode(1), "");
}

}  // namespace

}  // namespace heap_tuning_test
