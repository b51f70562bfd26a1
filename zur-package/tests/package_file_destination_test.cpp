// Where a package file may be written and how its failures read: the
// package is read back after writing, so only a regular file (or a free name)
// takes it, and a full file system is named with the package's path while
// the earlier package stays whole.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zur-common/testing/scratch.hpp"
#include "zur-package/tests/package_test_support.hpp"

namespace package_file_destination_test {
namespace {

namespace fs = std::filesystem;
using zur_common::testing::directory_entries;
using zur_common::testing::read_text;
using zur_common::testing::ScratchDir;
using zur_common::testing::write_text;
using zur_package::Application;
using zur_package::PackageError;

// What the child process found wrong, one bit each.
enum Finding : int { kWritten = 1, kMessage = 2, kEarlierFileLost = 4, kLeftovers = 8 };

// Makes `directory` a file system of 64 KiB in a mount namespace of the
// calling process alone, and returns the error a write beyond it meets. Where
// the process may not mount, a file-size limit of the same size stands in.
int small_file_system(const fs::path& directory) {
  const bool mounted = ::unshare(CLONE_NEWNS) == 0 &&
                       ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                       ::mount("tmpfs", directory.c_str(), "tmpfs", 0, "size=64k") == 0;
  if (mounted) return ENOSPC;
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit limit{};
  limit.rlim_cur = limit.rlim_max = 64 * 1024;
  ::setrlimit(RLIMIT_FSIZE, &limit);
  return EFBIG;
}

// Ten times what the small file system holds.
Application large_package() {
  Application app;
  app.tiles.push_back(zur_package::TileImage{
      0, 0x4C010, 0, 0x58000, {zur_package::Segment{0x4C000, 0x9C000, 5, zur_package::testing::filled(0x9C000, 1)}}});
  return app;
}

TEST(PackageFileDestination, AFullFileSystemIsNamedWithThePackagePath) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ScratchDir scratch("package-full");
        const fs::path small = scratch.path() / "small";
        fs::create_directories(small);
        const int error = small_file_system(small);
        const fs::path path = small / "quorvel.zurexe";
        write_text(path, "earlier");
        auto written = large_package().write_file(path);
        int findings = 0;
        if (written) findings |= kWritten;
        const std::string expected = "I/O error: write " + path.string() + ": " + std::strerror(error);
        if (!written && written.error().message() != expected) findings |= kMessage;
        if (read_text(path) != "earlier") findings |= kEarlierFileLost;
        if (directory_entries(small) != std::vector<std::string>{"quorvel.zurexe"}) findings |= kLeftovers;
        ::umount(small.c_str());
        std::error_code ignored;
        fs::remove_all(scratch.path(), ignored);
        std::_Exit(findings);
      },
      ::testing::ExitedWithCode(0), "");
}

// A device would swallow the package that is read back next: it is refused
// before any byte is written, with the path as given (a FIFO likewise, which
// `output_destination_test` shows without risking a blocked open here).
TEST(PackageFileDestination, OnlyARegularFileTakesThePackage) {
  ScratchDir scratch("package-destination");
  const fs::path null_link = scratch.path() / "null";
  fs::create_symlink("/dev/null", null_link);
  struct Case {
    fs::path path;
    std::string reason;
  };
  const Case cases[] = {
      {null_link, "a character device, not a regular file"},
      {"/dev/null", "a character device, not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto written = zur_package::testing::full_package(8).write_file(c.path);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind, PackageError::Kind::Io);
    EXPECT_EQ(written.error().message(), "I/O error: create " + c.path.string() + ": " + c.reason);
  }
  EXPECT_TRUE(fs::is_symlink(null_link));
}

}  // namespace
}  // namespace package_file_destination_test
