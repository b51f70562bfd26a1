#include "quorvel/heap_tuning.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace heap_tuning_test {

namespace {

// Each case runs in a child process of its own: a restart replaces it.
class HeapTuning : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The restarted program sees the tuning; "sh" stands in for the program and
// reports the variable in its exit status.
TEST_F(HeapTuning, RestartsTheProgramWithTheTuningSet) {
  const std::string check = std::string("test \"$GLIBC_TUNABLES\" = '") + quorvel::kHeapTuning + "' && exit 7; exit 9";
  char* const argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(check.c_str()), nullptr};
  EXPECT_EXIT(
      {
        ::unsetenv("GLIBC_TUNABLES");
        quorvel::restart_with_heap_tuning("/bin/sh", argv);
        std::_Exit(1);
      },
      ::testing::ExitedWithCode(7), "");
}

// Settings of the user's own, or of a start before, stand: no restart, and
// none without end.
TEST_F(HeapTuning, KeepsTuningsAlreadySet) {
  char* const argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>("exit 9"), nullptr};
  for (const char* set : {"", "glibc.malloc.arena_max=2", quorvel::kHeapTuning}) {
    EXPECT_EXIT(
        {
          ::setenv("GLIBC_TUNABLES", set, 1);
          quorvel::restart_with_heap_tuning("/bin/sh", argv);
          std::_Exit(std::string(std::getenv("GLIBC_TUNABLES")) == set ? 5 : 1);
        },
        ::testing::ExitedWithCode(5), "")
        << "GLIBC_TUNABLES=" << set;
  }
}

// A program that cannot be started leaves the process running untuned.
TEST_F(HeapTuning, RunsUntunedWhenTheRestartFails) {
  char* const argv[] = {const_cast<char*>("missing"), nullptr};
  EXPECT_EXIT(
      {
        ::unsetenv("GLIBC_TUNABLES");
        quorvel::restart_with_heap_tuning("/nonexistent/quorvel", argv);
        std::_Exit(std::getenv("GLIBC_TUNABLES") == nullptr ? 5 : 1);
      },
      ::testing::ExitedWithCode(5), "");
}

}  // namespace

}  // namespace heap_tuning_test
