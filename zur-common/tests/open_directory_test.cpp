// Directories the program makes and holds open for itself: made where the
// output rule allows, opened where the walk found them, repaired when they
// are the runner's own but open to others, and never writable by others.
// Other users' directories and links need a root test process (chown).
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

namespace open_directory_test {
namespace {

namespace fs = std::filesystem;
using zur_common::DirectoryUse;
using zur_common::open_output_directory;
using zur_common::testing::directory_entries;
using zur_common::testing::ScratchDir;
using zur_common::testing::write_text;

constexpr uid_t kNobody = 65534;

fs::perms mode_of(const fs::path& path) { return fs::symlink_status(path).permissions(); }

void make_directory(const fs::path& path, uid_t owner, fs::perms mode) {
  fs::create_directories(path);
  ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
  fs::permissions(path, mode);
}

// What the program makes under umask 000 is writable by nobody else: its
// private directories are 0700, the rest 0755, files 0644 (the group keeps
// write inside a directory it shares on purpose).
TEST(OpenDirectory, WhatTheProgramMakesIsNeverWritableByOthers) {
  ScratchDir scratch("open-directory");
  fs::permissions(scratch.path(), fs::perms(0755));
  fs::create_directories(scratch.path() / "team");
  fs::permissions(scratch.path() / "team", fs::perms(0775));
  const mode_t saved = ::umask(0);
  auto cache = open_output_directory(scratch.path() / "cache" / "kernels");
  auto own = open_output_directory(scratch.path() / "own", {.runners_own = true});
  auto team = open_output_directory(scratch.path() / "team" / "kernels");
  ::umask(saved);
  ASSERT_TRUE(cache) << cache.error().reason;
  ASSERT_TRUE(own) << own.error().reason;
  ASSERT_TRUE(team) << team.error().reason;
  EXPECT_EQ(cache->path(), scratch.path() / "cache" / "kernels");
  EXPECT_FALSE(cache->repaired());
  EXPECT_EQ(mode_of(scratch.path() / "cache"), fs::perms(0755));
  EXPECT_EQ(mode_of(cache->path()), fs::perms(0755));
  EXPECT_EQ(mode_of(own->path()), fs::perms(0700));
  EXPECT_EQ(mode_of(team->path()), fs::perms(0775));

  ::umask(0);
  auto entry = zur_common::make_directory_at(*cache, "entry");
  auto file = zur_common::create_file_at(*cache, "kernel.o");
  auto shared_file = zur_common::create_file_at(*team, "kernel.o");
  ::umask(saved);
  ASSERT_TRUE(entry) << entry.error().reason;
  ASSERT_TRUE(file) << file.error().reason;
  ASSERT_TRUE(shared_file) << shared_file.error().reason;
  ::close(*file);
  ::close(*shared_file);
  EXPECT_EQ(entry->path(), cache->path() / "entry");
  EXPECT_EQ(mode_of(entry->path()), fs::perms(0755));
  EXPECT_EQ(mode_of(cache->path() / "kernel.o"), fs::perms(0644));
  EXPECT_EQ(mode_of(team->path() / "kernel.o"), fs::perms(0664));

  // Made afresh or not at all: a name already taken, by a link too, is not opened.
  const fs::path important = scratch.path() / "important";
  fs::create_directories(important);
  fs::create_symlink(important, cache->path() / "planted");
  for (const char* name : {"entry", "planted"}) {
    SCOPED_TRACE(name);
    const auto again = zur_common::make_directory_at(*cache, name);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, std::errc::file_exists);
    const auto created = zur_common::create_file_at(*cache, name);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().code, std::errc::file_exists);
  }
  EXPECT_TRUE(fs::is_empty(important));
}

// The runner's own directory left open to all (by an earlier run under umask
// 000) is closed to others when asked, and says so; refused otherwise with
// what to change. Another user's is never touched.
TEST(OpenDirectory, TheRunnersOwnOpenDirectoryIsRepairedOnlyWhenAsked) {
  ScratchDir scratch("open-directory");
  fs::permissions(scratch.path(), fs::perms(0755));
  const fs::path entry = scratch.path() / "entry";
  make_directory(entry, ::geteuid(), fs::perms(0777));
  const auto refused = open_output_directory(entry);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().reason, "directory " + entry.string() +
                                        " is world-writable without the sticky bit: any user may replace what is "
                                        "in it; remove its write permission for others (chmod o-w) or set the "
                                        "sticky bit (chmod +t)");
  EXPECT_EQ(mode_of(entry), fs::perms(0777));

  const auto repaired = open_output_directory(entry, {.repair = true});
  ASSERT_TRUE(repaired) << repaired.error().reason;
  EXPECT_TRUE(repaired->repaired());
  EXPECT_EQ(mode_of(entry), fs::perms(0755));
  const auto again = open_output_directory(entry, {.repair = true});
  ASSERT_TRUE(again) << again.error().reason;
  EXPECT_FALSE(again->repaired());

  // In a directory a group shares on purpose, the group keeps its write.
  const fs::path team = scratch.path() / "team";
  make_directory(team, ::geteuid(), fs::perms(0775));
  make_directory(team / "entry", ::geteuid(), fs::perms(0777));
  ASSERT_TRUE(open_output_directory(team / "entry", {.repair = true}));
  EXPECT_EQ(mode_of(team / "entry"), fs::perms(0775));

  if (::geteuid() != 0) return;  // another user's directory needs root to make
  const fs::path theirs = scratch.path() / "theirs";
  make_directory(theirs, kNobody, fs::perms(0777));
  const auto not_ours = open_output_directory(theirs, {.repair = true});
  ASSERT_FALSE(not_ours);
  EXPECT_EQ(not_ours.error().reason, "directory " + theirs.string() +
                                         " is world-writable without the sticky bit: any user may replace what is "
                                         "in it");
  EXPECT_EQ(mode_of(theirs), fs::perms(0777));
}

// In a shared sticky directory standing in for /tmp: a directory the runner
// takes as its own must be its own, and a name another user took there (a
// directory, or a link to one of the runner's folders) is refused with its
// owner, nothing made or opened where it leads. The runner's own link is
// followed as an output's would be.
TEST(OpenDirectory, ANameAnotherUserTookInASharedDirectoryIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving directories and links to other users needs a root test process";
  ScratchDir scratch("open-directory");
  fs::permissions(scratch.path(), fs::perms(0755));
  const fs::path shared = scratch.path() / "tmp";
  make_directory(shared, ::geteuid(), fs::perms(01777));
  const fs::path home = scratch.path() / "home";
  fs::create_directories(home);
  write_text(home / "notes", "private");
  const std::string runner = std::to_string(::geteuid());

  make_directory(shared / "theirs", kNobody, fs::perms(0755));
  fs::create_symlink(home, shared / "planted");
  ASSERT_EQ(::lchown((shared / "planted").c_str(), kNobody, kNobody), 0);
  fs::create_directories(scratch.path() / "mine");
  fs::create_symlink(scratch.path() / "mine", shared / "own-link");
  struct Case {
    const char* name;
    DirectoryUse use;
    std::string reason;  // empty: opened
  };
  const std::string planted = "symlink " + (shared / "planted").string() + " in the sticky world-writable directory " +
                              shared.string() + " belongs to uid 65534, neither the runner nor the directory's "
                              "owner: not followed";
  const Case cases[] = {
      {"theirs", {.runners_own = true},
       "directory " + (shared / "theirs").string() + " belongs to uid 65534, not the runner: not used as the "
       "runner's own"},
      {"theirs", {},
       "directory " + (shared / "theirs").string() + " in the sticky world-writable directory " + shared.string() +
           " belongs to uid 65534, neither the runner, root nor that directory's owner: not written into"},
      {"planted", {.runners_own = true}, planted},
      {"planted", {.repair = true}, planted},
      {"own-link", {.runners_own = true}, ""},
      {"fresh", {.runners_own = true}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto opened = open_output_directory(shared / c.name, c.use);
    if (c.reason.empty()) {
      ASSERT_TRUE(opened) << opened.error().reason;
      struct stat info {};
      ASSERT_EQ(::fstat(opened->fd(), &info), 0);
      EXPECT_EQ(info.st_uid, ::geteuid());
      continue;
    }
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().reason, c.reason);
    EXPECT_EQ(opened.error().code, std::errc::permission_denied);
  }
  EXPECT_EQ(directory_entries(home), std::vector<std::string>{"notes"});
  EXPECT_EQ(directory_entries(shared / "theirs"), std::vector<std::string>{});
}

}  // namespace
}  // namespace open_directory_test
