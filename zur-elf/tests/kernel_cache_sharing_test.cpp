// A cache folder shared on purpose: sticky and world-writable, where every
// user's entries are their own, or writable by a group that trusts its
// members. In the first, a name another user took at an entry (a folder, or
// a link to one of the runner's folders) is refused with its owner, and
// nothing is made, locked or removed where it leads. Other users' folders and
// links need a root test process.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "toolchain_fixture.hpp"
#include "zur-common/error.hpp"
#include "zur-elf/kernel_cache.hpp"
#include "zur-elf/toolchain.hpp"

namespace kernel_cache_sharing_test {
namespace {

using namespace zur_elf;
using namespace zur_elf::testing;
using ::testing::HasSubstr;
using zur_common::testing::directory_entries;

constexpr uid_t kNobody = 65534;
// The owner of the shared folder: neither the runner nor the other user.
constexpr uid_t kFolderOwner = 4343;

std::string report(const ElfError& error) { return zur_common::render_error_report(zur_common::chain_of(error)); }

pid_t dead_pid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

void own(const fs::path& path, uid_t owner, fs::perms mode) {
  ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
  fs::permissions(path, mode);
}

TEST(KernelCacheSharing, ANameAnotherUserTookAtAnEntryIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving folders and links to other users needs a root test process";
  const KernelScratch scratch;
  fs::permissions(scratch.path(), fs::perms(0755));
  const fs::path shared = scratch.path() / "cache";
  fs::create_directories(shared);
  own(shared, kFolderOwner, fs::perms(01777));
  const Toolchain t = Toolchain::from_sdk(fake_sdk(scratch.path() / "sdk", counting_zurcc()));
  const auto entry = cached_artifact(t, scratch.path() / "k.S", {});
  ASSERT_TRUE(entry);
  const fs::path at = shared / entry->digest;
  // A folder of the runner's that holds what looks like a dead writer's temporary.
  const fs::path private_folder = scratch.path() / "home";
  const std::string notes = ".notes." + std::to_string(dead_pid()) + ".1.tmp";
  write_text(private_folder / notes, "draft");
  write_text(private_folder / "notes", "kept");
  const std::vector<std::string> private_files = directory_entries(private_folder);

  struct Case {
    const char* name;
    bool link;
    std::string reason;
  };
  const Case cases[] = {
      {"a link to the runner's folder", true,
       "symlink " + at.string() + " in the sticky world-writable directory " + shared.string() +
           " belongs to uid 65534, neither the runner nor the directory's owner: not followed"},
      {"a folder of its own", false,
       "directory " + at.string() + " in the sticky world-writable directory " + shared.string() +
           " belongs to uid 65534, neither the runner, root nor that directory's owner: not written into"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.link) {
      fs::create_symlink(private_folder, at);
      ASSERT_EQ(::lchown(at.c_str(), kNobody, kNobody), 0);
    } else {
      fs::create_directories(at);
      own(at, kNobody, fs::perms(0755));
    }
    auto refused = t.compile(scratch.path() / "k.S", "k", {});
    ASSERT_FALSE(refused);
    const std::string text = report(refused.error());
    EXPECT_THAT(text, HasSubstr("kernel cache entry " + zur_common::debug_string(entry->directory) +
                                " could not be built"));
    EXPECT_THAT(text, HasSubstr("I/O error: " + c.reason));
    EXPECT_EQ(directory_entries(private_folder), private_files);
    if (!c.link) {
      EXPECT_TRUE(fs::is_empty(at));
    }
    EXPECT_EQ(scratch.runs(), 0u);
    fs::remove_all(at);
  }

  // The runner's own entries in the same folder work as before.
  auto built = t.compile(scratch.path() / "k.S", "k", {});
  ASSERT_TRUE(built) << report(built.error());
  EXPECT_TRUE(built->inspect());
}

// A folder a group shares on purpose (group-writable, not world-writable)
// takes entries another member made, and what the runner makes there stays
// writable by the group.
TEST(KernelCacheSharing, ACacheSharedWithAGroupKeepsWorking) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving folders to other users needs a root test process";
  const KernelScratch scratch;
  fs::permissions(scratch.path(), fs::perms(0755));
  const fs::path shared = scratch.path() / "cache";
  fs::create_directories(shared);
  own(shared, kNobody, fs::perms(02775));
  const Toolchain t = Toolchain::from_sdk(fake_sdk(scratch.path() / "sdk", counting_zurcc()));

  const mode_t saved = ::umask(0);
  auto first = t.compile(scratch.path() / "k.S", "k", {});
  ::umask(saved);
  ASSERT_TRUE(first) << report(first.error());
  const fs::path entry = first->object.parent_path();
  EXPECT_EQ(fs::status(entry).permissions() & fs::perms::all, fs::perms(0775));
  EXPECT_EQ(fs::status(entry / "kernel.lock").permissions(), fs::perms(0664));
  // Another member's entry.
  for (const auto& file : fs::directory_iterator(entry)) ASSERT_EQ(::chown(file.path().c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chown(entry.c_str(), kNobody, kNobody), 0);
  auto again = t.compile(scratch.path() / "k.S", "k", {});
  ASSERT_TRUE(again) << report(again.error());
  EXPECT_EQ(scratch.runs(), 1u);
}

}  // namespace
}  // namespace kernel_cache_sharing_test
