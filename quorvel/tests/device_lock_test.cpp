// The device lock's path is found as an output's is: another user's link in
// a shared directory is not followed and nothing is made where it leads; the
// runner's own links, and links where only the runner writes, keep working;
// a lock the run makes is writable by nobody else. A sticky scratch folder
// stands in for /tmp; other users' links need a root test process (lchown).
#include "quorvel/device_lock.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "zur-common/error.hpp"
#include "zur-common/testing/scratch.hpp"

namespace device_lock_test {
namespace {

namespace fs = std::filesystem;
using zur_common::testing::directory_entries;
using zur_common::testing::read_text;
using zur_common::testing::ScratchDir;
using zur_common::testing::write_text;

constexpr uid_t kNobody = 65534;

auto lock_at(const fs::path& path) {
  quorvel::Arguments arguments;
  arguments.device_lock = path;
  return quorvel::lock_device(arguments);
}

TEST(DeviceLock, AnotherUsersLinkInASharedDirectoryIsNotFollowed) {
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
    ScratchDir scratch("device-lock");
    fs::permissions(scratch.path(), fs::perms(0755));
    fs::create_directories(scratch.path() / "tmp");
    fs::permissions(scratch.path() / "tmp", fs::perms(01777));
    fs::create_directories(scratch.path() / "private");
    const fs::path home = scratch.path() / "home";
    write_text(home / "notes", "private notes\n");
    const fs::path link = scratch.path() / c.directory / "zur.lock";
    fs::create_symlink(home / c.target, link);
    ASSERT_EQ(::lchown(link.c_str(), c.link_owner, c.link_owner), 0);

    auto locked = lock_at(link);
    if (c.followed) {
      ASSERT_TRUE(locked) << zur_common::render_error_report(locked.error());
      ASSERT_TRUE(locked->has_value());
      EXPECT_GE((*locked)->file.get(), 0);
      EXPECT_TRUE(fs::is_regular_file(home / c.target));
    } else {
      ASSERT_FALSE(locked);
      EXPECT_EQ(zur_common::render_error_report(locked.error()),
                "Error: open device lock " + link.string() + "\n\nCaused by:\n    symlink " + link.string() +
                    " in the sticky world-writable directory " + link.parent_path().string() +
                    " belongs to uid 65534, neither the runner nor the directory's owner: not followed");
      EXPECT_EQ(directory_entries(home), std::vector<std::string>{"notes"});
    }
    EXPECT_EQ(read_text(home / "notes"), "private notes\n");
  }
}

// Whatever the umask, the lock the run makes is writable by nobody else.
TEST(DeviceLock, AMadeLockIsNeverWritableByOthers) {
  ScratchDir scratch("device-lock");
  const fs::path lock = scratch.path() / "device.lock";
  const mode_t saved = ::umask(0);
  auto locked = lock_at(lock);
  ::umask(saved);
  ASSERT_TRUE(locked) << zur_common::render_error_report(locked.error());
  EXPECT_EQ(fs::status(lock).permissions(), fs::perms(0644));
}

}  // namespace
}  // namespace device_lock_test
