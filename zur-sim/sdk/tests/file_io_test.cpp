#include "zur-sim/sdk/file_io.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "zur-common/testing/scratch.hpp"

namespace file_io_test {
namespace {

namespace fs = std::filesystem;
using zur_common::testing::directory_entries;
using zur_common::testing::read_text;
using zur_common::testing::ScratchDir;
using zur_common::testing::write_text;

// What the child process found wrong after its failed write, one bit each.
enum Finding : int { kWritten = 1, kMessage = 2, kEarlierFileLost = 4, kLeftovers = 8 };

// A tool's output that cannot be written whole leaves the earlier file and no
// temporary file behind. The child process writes under a file-size limit,
// which makes the write itself fail, and checks its own scratch directory.
TEST(FileIo, AFailedWriteLeavesTheEarlierFileAndNoTemporary) {
  ScratchDir dir;
  const fs::path out = dir.path() / "out.gp";
  write_text(out, "earlier");
  const std::vector<std::uint8_t> big(1 << 16, 0x5A);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{};
        limit.rlim_cur = limit.rlim_max = 4096;
        ::setrlimit(RLIMIT_FSIZE, &limit);
        auto written = zur_sim::sdk::write_file_atomically(out, big);
        int findings = 0;
        if (written) findings |= kWritten;
        if (!written && written.error() != "write " + out.string() + ": File too large") findings |= kMessage;
        if (read_text(out) != "earlier") findings |= kEarlierFileLost;
        if (directory_entries(dir.path()) != std::vector<std::string>{"out.gp"}) findings |= kLeftovers;
        std::error_code ignored;
        fs::remove_all(dir.path(), ignored);
        std::_Exit(findings);
      },
      ::testing::ExitedWithCode(0), "");

  ASSERT_TRUE(zur_sim::sdk::write_file_atomically(out, big));
  EXPECT_EQ(read_text(out), std::string(big.begin(), big.end()));
  EXPECT_EQ(directory_entries(dir.path()), std::vector<std::string>{"out.gp"});
}

// A tool's output is writable by nobody but the runner, whatever the umask:
// the kernel cache takes nothing others could have changed.
TEST(FileIo, AnOutputIsNeverWritableByOthers) {
  ScratchDir dir;
  const fs::path out = dir.path() / "kernel.gp";
  const mode_t saved = ::umask(0);
  const auto written = zur_sim::sdk::write_file_atomically(out, std::vector<std::uint8_t>{1, 2, 3});
  ::umask(saved);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(fs::status(out).permissions(), fs::perms(0644));
}

}  // namespace
}  // namespace file_io_test
