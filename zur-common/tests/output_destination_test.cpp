// Where an output lands: the rule for symlinks in shared sticky directories,
// applied by the writer and by the checks alike, and what a destination may
// be. The links of other users need a root test process (chown).
#include "zur-common/output_destination.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "zur-common/atomic_write.hpp"
#include "zur-common/testing/scratch.hpp"

namespace output_destination_test {
namespace {

namespace fs = std::filesystem;
using zur_common::check_output_directory;
using zur_common::check_output_file;
using zur_common::OutputDestination;
using zur_common::Parents;
using zur_common::Streams;
using zur_common::write_file_atomically;
using zur_common::testing::read_text;
using zur_common::testing::ScratchDir;
using zur_common::testing::write_text;

constexpr uid_t kStranger = 4242;
constexpr uid_t kDirectoryOwner = 4343;

fs::perms mode_of(const fs::path& path) { return fs::status(path).permissions(); }

std::string refusal(const fs::path& link, const fs::path& directory, uid_t owner) {
  return "symlink " + link.string() + " in the sticky world-writable directory " + directory.string() +
         " belongs to uid " + std::to_string(owner) + ", neither the runner nor the directory's owner: not followed";
}

// A shared directory standing in for /tmp holds a link to the runner's
// private file. Whether the run writes through it depends on who owns the link
// and on the directory; a refusal leaves the private file as it was.
TEST(OutputDestination, LinksInSharedDirectoriesAreFollowedOnlyForTheRunnerOrTheDirectoryOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving links to other users needs a root test process";
  struct Case {
    const char* name;
    fs::perms directory_mode;
    uid_t link_owner;
    bool followed;
  };
  const fs::perms sticky_shared = fs::perms::all | fs::perms::sticky_bit;
  const Case cases[] = {
      {"a stranger's link in a sticky world-writable directory", sticky_shared, kStranger, false},
      {"the runner's own link there", sticky_shared, ::geteuid(), true},
      {"the directory owner's link there", sticky_shared, kDirectoryOwner, true},
      {"a stranger's link in a directory that is not sticky", fs::perms::all, kStranger, true},
      {"a stranger's link in a sticky directory only its group writes",
       fs::perms::owner_all | fs::perms::group_all | fs::perms::others_read | fs::perms::others_exec |
           fs::perms::sticky_bit,
       kStranger, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir scratch("output-destination");
    const fs::path shared = scratch.path() / "shared";
    const fs::path important = scratch.path() / "home" / "important";
    write_text(important, "private");
    fs::permissions(important, fs::perms::owner_read | fs::perms::owner_write);
    fs::create_directories(shared);
    ASSERT_EQ(::chown(shared.c_str(), kDirectoryOwner, kDirectoryOwner), 0);
    fs::permissions(shared, c.directory_mode);
    const fs::path link = shared / "quorvel.zurexe";
    fs::create_symlink(important, link);
    ASSERT_EQ(::lchown(link.c_str(), c.link_owner, c.link_owner), 0);

    const auto checked = check_output_file(link, Streams::Refused);
    auto written = write_file_atomically(link, "package", Streams::Refused);
    if (c.followed) {
      EXPECT_TRUE(checked.has_value()) << checked.error().reason;
      ASSERT_TRUE(written) << written.error().message();
      EXPECT_EQ(read_text(important), "package");
      // The private file stays private.
      EXPECT_EQ(mode_of(important), fs::perms::owner_read | fs::perms::owner_write);
    } else {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error().reason, refusal(link, shared, kStranger));
      EXPECT_EQ(checked.error().code, std::errc::permission_denied);
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error().message(), "create " + link.string() + ": " + refusal(link, shared, kStranger));
      EXPECT_EQ(read_text(important), "private");
    }
    EXPECT_TRUE(fs::is_symlink(link));
  }
}

// Every link on the way counts: one that names a directory of the path, one
// further down a chain that starts with the runner's own link, and one that
// leads to a device node.
TEST(OutputDestination, EveryLinkOnTheWayIsChecked) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving links to other users needs a root test process";
  ScratchDir scratch("output-destination");
  const fs::path shared = scratch.path() / "shared";
  const fs::path home = scratch.path() / "home";
  write_text(home / "important", "private");
  fs::create_directories(shared);
  fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
  const auto planted = [&](const fs::path& target, const std::string& name) {
    fs::create_symlink(target, shared / name);
    EXPECT_EQ(::lchown((shared / name).c_str(), kStranger, kStranger), 0);
  };
  planted(home, "outputs");
  planted(home / "important", "theirs");
  fs::create_symlink(shared / "theirs", shared / "mine");
  planted("/dev/null", "sink");

  struct Case {
    fs::path path;
    fs::path refused_link;
  };
  const Case cases[] = {
      {shared / "outputs" / "important", shared / "outputs"},
      {shared / "mine", shared / "theirs"},
      {shared / "sink", shared / "sink"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    for (const Streams streams : {Streams::Refused, Streams::WrittenInPlace}) {
      auto written = write_file_atomically(c.path, "package", streams);
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error().message(),
                "create " + c.path.string() + ": " + refusal(c.refused_link, shared, kStranger));
    }
  }
  EXPECT_EQ(read_text(home / "important"), "private");
}

// Another user's file in a sticky directory cannot be renamed over by the
// runner: the check says so at once. A child process runs as a user of its
// own for this, since root may replace any file.
TEST(OutputDestination, AStrangersFileInAStickyDirectoryIsRefusedBeforeWriting) {
  if (::geteuid() != 0) GTEST_SKIP() << "running as another user needs a root test process";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ScratchDir scratch("output-destination");
        fs::permissions(scratch.path(), fs::perms(0755));
        const fs::path shared = scratch.path() / "shared";
        fs::create_directories(shared);
        fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
        const fs::path theirs = shared / "quorvel.zurexe";
        write_text(theirs, "theirs");
        fs::permissions(theirs, fs::perms(0666));
        int findings = ::chown(theirs.c_str(), kStranger, kStranger) == 0 ? 0 : 1;
        const pid_t child = ::fork();
        if (child == 0) {
          if (::setgid(kDirectoryOwner) != 0 || ::setuid(kDirectoryOwner) != 0) std::_Exit(2);
          const auto checked = check_output_file(theirs, Streams::Refused);
          const std::string expected = theirs.string() + " in the sticky directory " + shared.string() +
                                       " belongs to uid 4242: only its owner can replace it";
          int own = 0;
          if (checked || checked.error().reason != expected) own |= 4;
          // A name of its own there is fine.
          if (!check_output_file(shared / "mine.zurexe", Streams::Refused)) own |= 8;
          std::_Exit(own);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        findings |= WIFEXITED(status) ? WEXITSTATUS(status) : 16;
        std::error_code ignored;
        fs::remove_all(scratch.path(), ignored);
        std::_Exit(findings);
      },
      ::testing::ExitedWithCode(0), "");
}

// What a destination may be. Files and free names take any output; a FIFO or
// character device only one that is not read back; the rest none. Every
// failure is known before anything is written.
TEST(OutputDestination, ChecksWhatThePathLeadsTo) {
  ScratchDir scratch("output-destination");
  const fs::path dir = scratch.path();
  write_text(dir / "file", "x");
  fs::create_directories(dir / "directory");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0666), 0);
  fs::create_symlink("directory", dir / "to-directory");
  fs::create_symlink("missing/p.zurexe", dir / "dangling");
  fs::create_symlink("loop", dir / "loop");
  fs::create_symlink("/dev/null", dir / "null");
  fs::create_symlink("file", dir / "to-file");

  using Kind = OutputDestination::Kind;
  struct Case {
    std::string path;  // relative to the scratch directory
    Streams streams;
    std::string error;  // empty: accepted as `kind`
    Kind kind = Kind::Absent;
  };
  const std::string missing = "No such file or directory";
  const Case cases[] = {
      {"file", Streams::Refused, "", Kind::Regular},
      {"to-file", Streams::Refused, "", Kind::Regular},
      {"new", Streams::Refused, "", Kind::Absent},
      {"directory", Streams::Refused, "Is a directory"},
      {"to-directory", Streams::Refused, "Is a directory"},
      {"to-directory/", Streams::Refused, "Is a directory"},
      {"dangling", Streams::Refused, missing + " (" + (dir / "missing").string() + ")"},
      {"missing/p.zurexe", Streams::Refused, missing},
      {"file/p.zurexe", Streams::Refused, "Not a directory"},
      {"loop", Streams::Refused, "Too many levels of symbolic links"},
      {"pipe", Streams::Refused, "a FIFO, not a regular file"},
      {"null", Streams::Refused, "a character device, not a regular file"},
      {"pipe", Streams::WrittenInPlace, "", Kind::Stream},
      {"null", Streams::WrittenInPlace, "", Kind::Stream},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto checked = check_output_file(dir / c.path, c.streams);
    if (c.error.empty()) {
      ASSERT_TRUE(checked.has_value()) << checked.error().reason;
      EXPECT_EQ(checked->kind, c.kind);
    } else {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error().reason, c.error);
    }
  }
  // Where the writer makes missing directories, a missing one is no failure.
  EXPECT_TRUE(check_output_file(dir / "missing/deeper/s.json", Streams::Refused, Parents::Created));
  EXPECT_FALSE(check_output_file(dir / "file/deeper/s.json", Streams::Refused, Parents::Created));

  // A directory that receives outputs exists, or can be made.
  EXPECT_TRUE(check_output_directory(dir / "directory"));
  EXPECT_TRUE(check_output_directory(dir / "to-directory"));
  EXPECT_TRUE(check_output_directory(dir / "missing" / "deeper"));
  for (const char* refused : {"file", "file/deeper", "dangling", "loop", "pipe"}) {
    SCOPED_TRACE(refused);
    EXPECT_FALSE(check_output_directory(dir / refused));
  }
}

}  // namespace
}  // namespace output_destination_test
