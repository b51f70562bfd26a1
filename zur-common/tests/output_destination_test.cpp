// Where an output lands: the rule for symlinks in shared sticky directories,
// applied by the writer and by the checks alike, and what a destination may
// be. The links of other users need a root test process (chown).
#include "zur-common/output_destination.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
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
      {"a stranger's link in a directory that is not sticky",
       fs::perms::owner_all | fs::perms::group_all | fs::perms::others_read | fs::perms::others_exec, kStranger,
       true},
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

// The refusal of a directory anyone may write to; for one of the runner's own
// it says what would make the directory usable.
std::string world_writable(const fs::path& directory, bool runners_own = false) {
  return "directory " + directory.string() +
         " is world-writable without the sticky bit: any user may replace what is in it" +
         (runners_own ? "; remove its write permission for others (chmod o-w) or set the sticky bit (chmod +t)" : "");
}

std::string strangers_directory(const fs::path& directory, const fs::path& shared, uid_t owner) {
  return "directory " + directory.string() + " in the sticky world-writable directory " + shared.string() +
         " belongs to uid " + std::to_string(owner) +
         ", neither the runner, root nor that directory's owner: not written into";
}

void make_directory(const fs::path& path, uid_t owner, fs::perms mode) {
  fs::create_directories(path);
  ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
  fs::permissions(path, mode);
}

// A directory on the way that another user controls, where the runner cannot
// have meant its output to go, is refused with its name, before anything is
// written and whatever links sit in it: one that is world-writable without the
// sticky bit, or a stranger's inside a shared sticky one (the scratch S stands
// in for /tmp). The runner's and root's directories there, and directories
// shared on purpose, are used as before. Each output is a link to the runner's
// private file, planted by the directory's owner; refused, the file stays.
TEST(OutputDestination, DirectoriesAnotherUserControlsAreNotWrittenInto) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving directories to other users needs a root test process";
  const fs::perms sticky_shared = fs::perms::all | fs::perms::sticky_bit;
  const fs::perms open_to_all = fs::perms::all;
  const fs::perms private_mode = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec;
  const fs::perms group_writable = private_mode | fs::perms::group_write;
  const uid_t nobody = 65534;
  struct Case {
    const char* name;
    // Below the scratch directory, whose "S" is sticky and world-writable;
    // made in order, the last is where the output link lies.
    std::vector<std::pair<std::string, std::pair<uid_t, fs::perms>>> directories;
    std::string refused;  // the directory named in the refusal, empty: accepted
    bool world_writable;  // which refusal
  };
  const uid_t runner = ::geteuid();
  const Case cases[] = {
      {"a stranger's world-writable directory in a sticky one", {{"S/ref", {nobody, open_to_all}}}, "S/ref", true},
      {"a stranger's private directory in a sticky one", {{"S/ref", {nobody, private_mode}}}, "S/ref", false},
      {"a stranger's group-writable directory in a sticky one", {{"S/ref", {nobody, group_writable}}}, "S/ref",
       false},
      {"a stranger's directory above the one written into",
       {{"S/ref", {nobody, private_mode}}, {"S/ref/inner", {runner, private_mode}}},
       "S/ref",
       false},
      {"the runner's own world-writable directory that is not sticky", {{"open", {runner, open_to_all}}}, "open",
       true},
      {"a world-writable directory above the one written into",
       {{"open", {nobody, open_to_all}}, {"open/inner", {runner, private_mode}}},
       "open",
       true},
      {"the runner's own directory in a sticky one", {{"S/mine", {runner, private_mode}}}, "", false},
      {"root's directory in a sticky one", {{"S/roots", {0, private_mode}}}, "", false},
      {"the sticky directory's owner's directory in it", {{"T/theirs", {kDirectoryOwner, private_mode}}}, "",
       false},
      {"a group-writable directory shared on purpose", {{"team", {nobody, group_writable}}}, "", false},
      {"another user's directory outside a sticky one", {{"theirs", {nobody, private_mode}}}, "", false},
      {"a sticky world-writable directory in a sticky one", {{"S/tmp", {runner, sticky_shared}}}, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir scratch("output-destination");
    const fs::path root = scratch.path();
    make_directory(root / "S", runner, sticky_shared);
    make_directory(root / "T", kDirectoryOwner, sticky_shared);
    const fs::path important = root / "home" / "important";
    write_text(important, "private");
    fs::permissions(important, fs::perms::owner_read | fs::perms::owner_write);
    for (const auto& [name, made] : c.directories) make_directory(root / name, made.first, made.second);
    const fs::path directory = root / c.directories.back().first;
    const uid_t owner = c.directories.back().second.first;
    const fs::path link = directory / "weights.bin";
    fs::create_symlink(important, link);
    ASSERT_EQ(::lchown(link.c_str(), owner, owner), 0);

    const auto checked = check_output_file(link, Streams::Refused);
    const auto checked_below = check_output_file(directory / "new" / "s.json", Streams::Refused, Parents::Created);
    const auto checked_directory = check_output_directory(directory);
    const auto checked_missing = check_output_directory(directory / "new" / "deeper");
    auto written = write_file_atomically(link, "weights", Streams::Refused);
    if (c.refused.empty()) {
      EXPECT_TRUE(checked.has_value()) << checked.error().reason;
      EXPECT_TRUE(checked_below.has_value()) << checked_below.error().reason;
      EXPECT_TRUE(checked_directory.has_value()) << checked_directory.error().reason;
      EXPECT_TRUE(checked_missing.has_value()) << checked_missing.error().reason;
      ASSERT_TRUE(written) << written.error().message();
      EXPECT_EQ(read_text(important), "weights");
      continue;
    }
    const fs::path named = root / c.refused;
    const uid_t refused_owner = std::find_if(c.directories.begin(), c.directories.end(), [&](const auto& made) {
                                  return made.first == c.refused;
                                })->second.first;
    const std::string reason = c.world_writable ? world_writable(named, refused_owner == runner)
                                                : strangers_directory(named, named.parent_path(), nobody);
    for (const auto* refused : {&checked, &checked_below}) {
      ASSERT_FALSE(refused->has_value());
      EXPECT_EQ(refused->error().reason, reason);
      EXPECT_EQ(refused->error().code, std::errc::permission_denied);
    }
    for (const auto* refused : {&checked_directory, &checked_missing}) {
      ASSERT_FALSE(refused->has_value());
      EXPECT_EQ(refused->error().reason, reason);
    }
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), "create " + link.string() + ": " + reason);
    EXPECT_EQ(read_text(important), "private");
    EXPECT_TRUE(fs::is_symlink(link));
  }
}

// The runner's own link, sitting where it may, that leads into a stranger's
// directory in a shared one is refused there; so is a relative path whose
// working directory is such a directory.
TEST(OutputDestination, TheWayThroughLinksAndTheWorkingDirectoryIsCheckedToo) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving directories to other users needs a root test process";
  ScratchDir scratch("output-destination");
  const fs::path shared = scratch.path() / "S";
  make_directory(shared, ::geteuid(), fs::perms::all | fs::perms::sticky_bit);
  const fs::path theirs = shared / "ref";
  make_directory(theirs, 65534, fs::perms(0755));
  fs::create_symlink(theirs, scratch.path() / "outputs");
  const std::string reason = strangers_directory(theirs, shared, 65534);

  const auto through_link = check_output_file(scratch.path() / "outputs" / "weights.bin", Streams::Refused);
  ASSERT_FALSE(through_link);
  EXPECT_EQ(through_link.error().reason, reason);
  const auto directory = check_output_directory(scratch.path() / "outputs");
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().reason, reason);

  const fs::path previous = fs::current_path();
  fs::current_path(theirs);
  const auto relative = check_output_file("weights.bin", Streams::Refused);
  auto written = write_file_atomically("weights.bin", "weights");
  fs::current_path(previous);
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().reason, reason);
  ASSERT_FALSE(written);
  EXPECT_FALSE(fs::exists(theirs / "weights.bin"));
}

// Directories an output needs are made one at a time below checked ones: a
// missing path is made whole, one running into a stranger's directory or
// through a planted link is refused with nothing made beyond it.
TEST(OutputDestination, MissingDirectoriesAreMadeOnlyWhereTheWalkAllows) {
  ScratchDir scratch("output-destination");
  const fs::path made = scratch.path() / "a" / "b" / "c";
  ASSERT_TRUE(zur_common::make_output_directories(made));
  EXPECT_TRUE(fs::is_directory(made));
  EXPECT_TRUE(zur_common::make_output_directories(made));
  write_text(scratch.path() / "file", "x");
  const auto below_file = zur_common::make_output_directories(scratch.path() / "file" / "d");
  ASSERT_FALSE(below_file);
  EXPECT_EQ(below_file.error().code, std::errc::not_a_directory);

  if (::geteuid() != 0) return;  // a stranger's directory and link need root to make
  const fs::path shared = scratch.path() / "S";
  make_directory(shared, ::geteuid(), fs::perms::all | fs::perms::sticky_bit);
  make_directory(shared / "ref", 65534, fs::perms(0755));
  const auto into_theirs = zur_common::make_output_directories(shared / "ref" / "d" / "e");
  ASSERT_FALSE(into_theirs);
  EXPECT_EQ(into_theirs.error().reason, strangers_directory(shared / "ref", shared, 65534));
  EXPECT_FALSE(fs::exists(shared / "ref" / "d"));

  const fs::path home = scratch.path() / "home";
  fs::create_directories(home);
  fs::create_symlink(home, shared / "planted");
  ASSERT_EQ(::lchown((shared / "planted").c_str(), 65534, 65534), 0);
  EXPECT_FALSE(zur_common::make_output_directories(shared / "planted" / "d"));
  EXPECT_TRUE(fs::is_empty(home));
}

// Under umask 000 the directories an output needs are made writable by
// nobody but the runner (by the group too only inside a directory the group
// shares on purpose), so that the walk accepts what the program just made;
// a stricter umask still narrows them.
TEST(OutputDestination, DirectoriesMadeForOutputsAreNeverWritableByOthers) {
  struct Case {
    const char* within;
    mode_t umask;
    fs::perms mode;
  };
  const Case cases[] = {
      {"home", 0000, fs::perms(0755)},
      {"team", 0000, fs::perms(0775)},
      {"tmp", 0000, fs::perms(0755)},
      {"home", 0077, fs::perms(0700)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.within) + " under umask " + std::to_string(c.umask));
    ScratchDir scratch("output-destination");
    fs::create_directories(scratch.path() / "home");
    fs::create_directories(scratch.path() / "team");
    fs::permissions(scratch.path() / "team", fs::perms(0775));
    fs::create_directories(scratch.path() / "tmp");
    fs::permissions(scratch.path() / "tmp", fs::perms(01777));
    const fs::path made = scratch.path() / c.within / "um" / "profiles";
    const mode_t saved = ::umask(c.umask);
    const auto result = zur_common::make_output_directories(made);
    ::umask(saved);
    ASSERT_TRUE(result) << result.error().reason;
    EXPECT_EQ(mode_of(made.parent_path()), c.mode);
    EXPECT_EQ(mode_of(made), c.mode);
    EXPECT_TRUE(check_output_directory(made));
  }
}

// A FIFO or device another user left in a directory others may write to is
// not opened: its reader would get the output. The runner's own, and the
// directory owner's, are written as before. A reader waits on each FIFO, so a
// writer that opens what it should not delivers to it rather than waiting.
TEST(OutputDestination, AStrangersStreamInASharedDirectoryIsNotOpened) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving FIFOs to other users needs a root test process";
  struct Case {
    const char* name;
    const char* directory;
    uid_t owner;
    bool device;
    bool refused;
  };
  const Case cases[] = {
      {"a stranger's FIFO in a sticky world-writable directory", "S", 65534, false, true},
      {"a stranger's FIFO in a sticky directory only its group writes", "G", 65534, false, true},
      {"a stranger's character device in a sticky directory", "S", 65534, true, true},
      {"the runner's own FIFO there", "S", ::geteuid(), false, false},
      {"the directory owner's FIFO there", "T", kDirectoryOwner, false, false},
      {"a stranger's FIFO in a directory only the runner writes", ".", 65534, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir scratch("output-destination");
    make_directory(scratch.path() / "S", ::geteuid(), fs::perms::all | fs::perms::sticky_bit);
    make_directory(scratch.path() / "T", kDirectoryOwner, fs::perms::all | fs::perms::sticky_bit);
    make_directory(scratch.path() / "G", ::geteuid(), fs::perms(0775) | fs::perms::sticky_bit);
    const fs::path directory = scratch.path() / c.directory;
    const fs::path stream = directory / "sched.json";
    if (c.device) {
      if (::mknod(stream.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) != 0) {
        ADD_FAILURE() << "mknod: " << std::strerror(errno);
        continue;
      }
    } else {
      ASSERT_EQ(::mkfifo(stream.c_str(), 0666), 0);
    }
    ASSERT_EQ(::chown(stream.c_str(), c.owner, c.owner), 0);
    const int reader = c.device ? -1 : ::open(stream.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (!c.device) {
      ASSERT_GE(reader, 0);
    }

    const auto checked = check_output_file(stream, Streams::WrittenInPlace);
    auto written = write_file_atomically(stream, "schedule");
    char received[64] = {};
    const ssize_t n = reader >= 0 ? ::read(reader, received, sizeof received) : 0;
    if (reader >= 0) ::close(reader);
    const std::string delivered(received, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    if (!c.refused) {
      EXPECT_TRUE(checked.has_value()) << checked.error().reason;
      EXPECT_TRUE(written) << written.error().message();
      EXPECT_EQ(delivered, "schedule");
      continue;
    }
    const std::string reason = std::string(c.device ? "a character device " : "a FIFO ") + stream.string() +
                               " in the shared directory " + directory.string() + " belongs to uid 65534, " +
                               "neither the runner nor the directory's owner: not opened";
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().reason, reason);
    EXPECT_EQ(checked.error().code, std::errc::permission_denied);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), "create " + stream.string() + ": " + reason);
    EXPECT_EQ(delivered, "");
  }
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
