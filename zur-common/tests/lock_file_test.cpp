// Lock files: found as outputs are, made only at the name the walk reached,
// never through another user's link, never truncated, and never writable by
// others. Other users' links need a root test process (lchown).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "zur-common/output_destination.hpp"
#include "zur-common/testing/scratch.hpp"

namespace lock_file_test {
namespace {

namespace fs = std::filesystem;
using zur_common::open_lock_file;
using zur_common::open_lock_file_at;
using zur_common::testing::directory_entries;
using zur_common::testing::read_text;
using zur_common::testing::ScratchDir;
using zur_common::testing::write_text;

constexpr uid_t kNobody = 65534;

fs::perms mode_of(const fs::path& path) { return fs::symlink_status(path).permissions(); }

// A lock path in a sticky world-writable directory standing in for /tmp,
// where another user may have planted a link to one of the runner's folders
// or files. Theirs is refused and nothing is made or changed where it leads;
// the runner's own link, and any link in a directory only the runner
// writes, lead to the lock as before.
TEST(LockFile, ALinkIsFollowedOnlyAsTheOutputRuleAllows) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving links to other users needs a root test process";
  struct Case {
    const char* name;
    const char* directory;  // where the link lies
    uid_t link_owner;
    const char* target;  // below the runner's home
    bool followed;
  };
  const Case cases[] = {
      {"a stranger's link to a missing name", "tmp", kNobody, "device.lock", false},
      {"a stranger's link to a file of the runner's", "tmp", kNobody, "notes", false},
      {"the runner's own link", "tmp", ::geteuid(), "device.lock", true},
      {"a stranger's link where only the runner writes", "private", kNobody, "device.lock", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir scratch("lock-file");
    fs::permissions(scratch.path(), fs::perms(0755));
    fs::create_directories(scratch.path() / "tmp");
    fs::permissions(scratch.path() / "tmp", fs::perms(01777));
    fs::create_directories(scratch.path() / "private");
    const fs::path home = scratch.path() / "home";
    write_text(home / "notes", "private notes\n");
    const fs::path link = scratch.path() / c.directory / "zur.lock";
    fs::create_symlink(home / c.target, link);
    ASSERT_EQ(::lchown(link.c_str(), c.link_owner, c.link_owner), 0);

    const auto opened = open_lock_file(link);
    if (c.followed) {
      ASSERT_TRUE(opened) << opened.error().reason;
      ::close(*opened);
      EXPECT_TRUE(fs::is_regular_file(home / c.target));
    } else {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().reason, "symlink " + link.string() + " in the sticky world-writable directory " +
                                           link.parent_path().string() +
                                           " belongs to uid 65534, neither the runner nor the directory's owner: "
                                           "not followed");
      EXPECT_EQ(directory_entries(home), std::vector<std::string>{"notes"});
    }
    EXPECT_EQ(read_text(home / "notes"), "private notes\n");
    EXPECT_TRUE(fs::is_symlink(link));
  }
}

// A missing lock is made at the path given, writable by nobody else whatever
// the umask; an existing one is opened as it is, never truncated; a missing
// directory is an error.
TEST(LockFile, AMissingLockIsMadeAtThePathGivenAndAnExistingOneKept) {
  ScratchDir scratch("lock-file");
  const fs::path lock = scratch.path() / "device.lock";
  const mode_t saved = ::umask(0);
  const auto made = open_lock_file(lock);
  ::umask(saved);
  ASSERT_TRUE(made) << made.error().reason;
  ::close(*made);
  EXPECT_EQ(mode_of(lock), fs::perms(0644));

  write_text(lock, "owner notes\n");
  const auto kept = open_lock_file(lock);
  ASSERT_TRUE(kept) << kept.error().reason;
  ::close(*kept);
  EXPECT_EQ(read_text(lock), "owner notes\n");

  const auto missing = open_lock_file(scratch.path() / "missing" / "device.lock");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().reason, "No such file or directory");
  EXPECT_EQ(directory_entries(scratch.path()), std::vector<std::string>{"device.lock"});
}

// Inside a directory the program holds open, a lock is never opened through
// a link whoever made it, nor waited on when it is a FIFO; the runner's own
// lock left writable by others is closed to them.
TEST(LockFile, ALockInAnOpenDirectoryIsARegularFileOfItsOwn) {
  ScratchDir scratch("lock-file");
  auto entry = zur_common::open_output_directory(scratch.path() / "entry");
  ASSERT_TRUE(entry) << entry.error().reason;
  const fs::path elsewhere = scratch.path() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_symlink(elsewhere / "kernel.lock", entry->path() / "linked.lock");
  ASSERT_EQ(::mkfifo((entry->path() / "fifo.lock").c_str(), 0644), 0);

  const auto linked = open_lock_file_at(*entry, "linked.lock");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().reason,
            (entry->path() / "linked.lock").string() + " is a symlink: a lock is never opened through one");
  EXPECT_TRUE(fs::is_empty(elsewhere));
  const auto fifo = open_lock_file_at(*entry, "fifo.lock");
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().reason, (entry->path() / "fifo.lock").string() + " is not a regular file");

  write_text(entry->path() / "kernel.lock", "");
  fs::permissions(entry->path() / "kernel.lock", fs::perms(0666));
  const auto repaired = open_lock_file_at(*entry, "kernel.lock");
  ASSERT_TRUE(repaired) << repaired.error().reason;
  ::close(*repaired);
  EXPECT_EQ(mode_of(entry->path() / "kernel.lock"), fs::perms(0644));
}

}  // namespace
}  // namespace lock_file_test
