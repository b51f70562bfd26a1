// The device lock's path is found as an output's is. A sticky scratch folder
// stands in for /tmp; other users' links need a root test process (lchown).
#include "quorvel/device_lock.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "zur-common/error.hpp"
#include "zur-common/testing/scratch.hpp"

namespace device_lock_test {
namespace {

namespace fs = std::filesystem;
using zur_common::testing::read_text;
using zur_common::testing::ScratchDir;
using zur_common::testing::write_text;

constexpr uid_t kNobody = 65534;

auto lock_at(const fs::path& path) {
  quorvel::Arguments arguments;
  arguments.device_lock = path;
  return quorvel::lock_device(arguments);
}

// The lock is opened by the rule every output follows (its cases are the
// lock file's own tests): another user's link in a shared directory is
// refused under the lock's own context, the runner's own link leads to the
// lock, and a lock the run makes is writable by nobody else whatever the umask.
TEST(DeviceLock, IsOpenedByTheOutputRule) {
  ScratchDir scratch("device-lock");
  fs::permissions(scratch.path(), fs::perms(0755));
  fs::create_directories(scratch.path() / "tmp");
  fs::permissions(scratch.path() / "tmp", fs::perms(01777));
  const fs::path home = scratch.path() / "home";
  write_text(home / "notes", "private notes\n");

  const fs::path own = scratch.path() / "tmp" / "own.lock";
  fs::create_symlink(home / "device.lock", own);
  const mode_t saved = ::umask(0);
  auto locked = lock_at(own);
  ::umask(saved);
  ASSERT_TRUE(locked) << zur_common::render_error_report(locked.error());
  ASSERT_TRUE(locked->has_value());
  EXPECT_EQ(fs::status(home / "device.lock").permissions(), fs::perms(0644));

  if (::geteuid() != 0) return;  // giving links to other users needs a root test process
  const fs::path planted = scratch.path() / "tmp" / "zur.lock";
  fs::create_symlink(home / "notes", planted);
  ASSERT_EQ(::lchown(planted.c_str(), kNobody, kNobody), 0);
  auto refused = lock_at(planted);
  ASSERT_FALSE(refused);
  EXPECT_EQ(zur_common::render_error_report(refused.error()),
            "Error: open device lock " + planted.string() + "\n\nCaused by:\n    symlink " + planted.string() +
                " in the sticky world-writable directory " + planted.parent_path().string() +
                " belongs to uid 65534, neither the runner nor the directory's owner: not followed");
  EXPECT_EQ(read_text(home / "notes"), "private notes\n");
}

}  // namespace
}  // namespace device_lock_test
