#include "zur-common/atomic_write.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "zur-common/testing/scratch.hpp"

namespace atomic_write_test {
namespace {

namespace fs = std::filesystem;
using zur_common::AtomicWriteError;
using zur_common::write_file_atomically;
using zur_common::testing::directory_entries;
using zur_common::testing::read_text;
using zur_common::testing::ScratchDir;
using zur_common::testing::write_text;

TEST(AtomicWrite, WritesAndReplacesWholeFiles) {
  ScratchDir dir;
  const auto path = dir.path() / "out.json";
  ASSERT_TRUE(write_file_atomically(path, "first"));
  ASSERT_TRUE(write_file_atomically(path, std::string(1 << 20, 'x')));
  EXPECT_EQ(read_text(path), std::string(1 << 20, 'x'));
  ASSERT_TRUE(write_file_atomically(path, ""));
  EXPECT_EQ(read_text(path), "");
  EXPECT_EQ(directory_entries(dir.path()), std::vector<std::string>{"out.json"});
}

TEST(AtomicWrite, FailuresKeepTheEarlierFileAndLeaveNoTemporary) {
  ScratchDir dir;
  const auto path = dir.path() / "out.json";
  write_text(path, "earlier");

  auto aborted = write_file_atomically(path, [](int fd) {
    EXPECT_EQ(::write(fd, "part", 4), 4);
    return false;
  });
  ASSERT_FALSE(aborted);
  EXPECT_EQ(aborted.error().kind, AtomicWriteError::Kind::Aborted);
  EXPECT_EQ(read_text(path), "earlier");
  EXPECT_EQ(directory_entries(dir.path()), std::vector<std::string>{"out.json"});

  // A directory where the file goes is not a regular file: it is opened in
  // place, which fails, and stays as it was.
  const auto blocked = dir.path() / "blocked";
  fs::create_directories(blocked / "inside");
  auto refused = write_file_atomically(blocked, "x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, AtomicWriteError::Kind::Io);
  EXPECT_EQ(refused.error().message(), "create " + blocked.string() + ": Is a directory");
  EXPECT_TRUE(fs::is_directory(blocked / "inside"));
  EXPECT_EQ(directory_entries(dir.path()), (std::vector<std::string>{"blocked", "out.json"}));

  // Errors name the path as given, never the temporary file beside it.
  const auto nowhere = dir.path() / "no" / "out.json";
  auto missing = write_file_atomically(nowhere, "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "create " + nowhere.string() + ": No such file or directory");
  EXPECT_EQ(missing.error().code, std::errc::no_such_file_or_directory);
}

std::string kind_of(const fs::path& path) {
  switch (fs::symlink_status(path).type()) {
    case fs::file_type::regular: return "regular";
    case fs::file_type::symlink: return "symlink";
    case fs::file_type::fifo: return "fifo";
    case fs::file_type::character: return "character";
    case fs::file_type::not_found: return "missing";
    default: return "other";
  }
}

// A symlink is written through to its target and stays a link; the chain may
// be relative and its end may not exist yet.
TEST(AtomicWrite, FollowsSymlinksToTheirTarget) {
  ScratchDir dir;
  fs::create_directories(dir.path() / "real");
  write_text(dir.path() / "real" / "package", "old");
  struct Case {
    std::string link;
    std::string points_to;
    std::string target;  // where the bytes must land, relative to the scratch directory
  };
  const std::vector<Case> cases{
      {"absolute", (dir.path() / "real" / "package").string(), "real/package"},
      {"relative", "real/package", "real/package"},
      {"chained", "relative", "real/package"},
      {"dangling", "real/fresh", "real/fresh"},
  };
  for (const Case& c : cases) {
    fs::create_symlink(c.points_to, dir.path() / c.link);
    const std::string bytes = "written through " + c.link;
    ASSERT_TRUE(write_file_atomically(dir.path() / c.link, bytes)) << c.link;
    EXPECT_EQ(kind_of(dir.path() / c.link), "symlink") << c.link;
    EXPECT_EQ(read_text(dir.path() / c.target), bytes) << c.link;
  }
  EXPECT_EQ(directory_entries(dir.path() / "real"), (std::vector<std::string>{"fresh", "package"}));

  fs::create_symlink("loop", dir.path() / "loop");
  auto looped = write_file_atomically(dir.path() / "loop", "x");
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error().message(), "create " + (dir.path() / "loop").string() + ": " + std::strerror(ELOOP));
}

// What is not a regular file is written in place and keeps its kind: a FIFO
// delivers the bytes to its reader, a full device reports its own error.
TEST(AtomicWrite, WritesOtherFilesInPlace) {
  ScratchDir dir;
  const auto fifo = dir.path() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  // The reader is there first, so the writer's open does not wait for one.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  EXPECT_TRUE(write_file_atomically(fifo, "through the pipe"));
  char received[64] = {};
  const ssize_t n = ::read(reader, received, sizeof received);
  ::close(reader);
  EXPECT_EQ(std::string(received, static_cast<std::size_t>(std::max<ssize_t>(n, 0))), "through the pipe");
  EXPECT_EQ(kind_of(fifo), "fifo");
  EXPECT_EQ(directory_entries(dir.path()), std::vector<std::string>{"pipe"});

  // Reached through links of the test's own, so that a writer that replaces
  // what it finds replaces only the link, never a device of the machine.
  fs::create_symlink("/dev/full", dir.path() / "full");
  auto full = write_file_atomically(dir.path() / "full", "x");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "write " + (dir.path() / "full").string() + ": No space left on device");
  EXPECT_EQ(kind_of(dir.path() / "full"), "symlink");

  fs::create_symlink("/dev/null", dir.path() / "null");
  EXPECT_TRUE(write_file_atomically(dir.path() / "null", "gone"));
  EXPECT_EQ(kind_of(dir.path() / "null"), "symlink");
  EXPECT_EQ(kind_of("/dev/null"), "character");
}

// Names planted beside the target, where a writer naming its temporary after
// its process and a count would put it, neither receive the content nor stop
// the write: the temporary is a fresh file under a name no one foresaw.
TEST(AtomicWrite, NamesPlantedForTheTemporaryAreNeitherWrittenThroughNorInTheWay) {
  ScratchDir dir;
  const auto important = dir.path() / "home" / "important";
  write_text(important, "private");
  const auto path = dir.path() / "state.json";
  for (int n = 0; n < 4096; ++n) {
    fs::create_symlink(important, dir.path() / (".state.json." + std::to_string(::getpid()) + "." +
                                                std::to_string(n) + ".tmp"));
  }
  const auto written = write_file_atomically(path, "search state");
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(read_text(path), "search state");
  EXPECT_EQ(read_text(important), "private");
  EXPECT_EQ(directory_entries(dir.path()).size(), 4096u + 2);
}

// Opening a FIFO no process reads does not wait for one: the write ends at
// once with an error naming the path, and the FIFO stays. The write runs in a
// child that an alarm ends, so a writer that waits fails the test instead of
// holding it.
TEST(AtomicWrite, AFifoNobodyReadsEndsTheWriteNamingIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ScratchDir dir;
  const auto fifo = dir.path() / "sched.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  EXPECT_EXIT(
      {
        ::alarm(20);
        const auto written = write_file_atomically(fifo, "schedule");
        int findings = written ? 1 : 0;
        if (!written && written.error().message() != "create " + fifo.string() + ": no process is reading the FIFO") {
          findings |= 2;
        }
        if (!written && written.error().code != std::errc::no_such_device_or_address) findings |= 4;
        std::_Exit(findings);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(kind_of(fifo), "fifo");
}

// A replaced file keeps the permission bits the user gave it, also when it is
// reached through a link; a new file gets the default (0666 less the umask),
// and so does the replacement of a file of another user's, whose bits could
// otherwise open the output to others.
TEST(AtomicWrite, AReplacementKeepsThePermissionBitsOfTheFileItReplaces) {
  ScratchDir dir;
  const mode_t umask = ::umask(0);
  ::umask(umask);
  const auto fresh = static_cast<fs::perms>(0666 & ~umask);
  const auto path = dir.path() / "quorvel.zurexe";
  fs::create_symlink("quorvel.zurexe", dir.path() / "link");
  for (const fs::perms mode : {fs::perms(0600), fs::perms(0444), fs::perms(0640), fs::perms(0755)}) {
    SCOPED_TRACE(static_cast<int>(mode));
    for (const char* name : {"quorvel.zurexe", "link"}) {
      write_text(path, "earlier");
      fs::permissions(path, mode);
      ASSERT_TRUE(write_file_atomically(dir.path() / name, "package"));
      EXPECT_EQ(read_text(path), "package");
      EXPECT_EQ(fs::status(path).permissions(), mode) << name;
    }
  }
  fs::remove(path);
  ASSERT_TRUE(write_file_atomically(path, "package"));
  EXPECT_EQ(fs::status(path).permissions(), fresh);

  if (::geteuid() == 0) {
    fs::permissions(path, fs::perms(0666));
    ASSERT_EQ(::chown(path.c_str(), 4242, 4242), 0);
    ASSERT_TRUE(write_file_atomically(path, "package"));
    EXPECT_EQ(fs::status(path).permissions(), fresh);
  }
}

// Sets the process umask for one scope.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : saved_(::umask(mask)) {}
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;
  ~ScopedUmask() { ::umask(saved_); }

 private:
  mode_t saved_;
};

// Whatever the umask, a new file is writable by nobody but the runner, and
// by the group only in a directory the group shares on purpose; a stricter
// umask still narrows it.
TEST(AtomicWrite, ANewFileIsNeverWritableByOthers) {
  ScratchDir dir;
  fs::create_directories(dir.path() / "private");
  fs::create_directories(dir.path() / "team");
  fs::permissions(dir.path() / "team", fs::perms(0775));
  fs::create_directories(dir.path() / "tmp");
  fs::permissions(dir.path() / "tmp", fs::perms(01777));
  struct Case {
    const char* directory;
    mode_t umask;
    fs::perms mode;
  };
  const Case cases[] = {
      {"private", 0000, fs::perms(0644)}, {"team", 0000, fs::perms(0664)}, {"tmp", 0000, fs::perms(0644)},
      {"private", 0022, fs::perms(0644)}, {"team", 0002, fs::perms(0664)}, {"private", 0077, fs::perms(0600)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.directory) + " under umask " + std::to_string(c.umask));
    const fs::path path = dir.path() / c.directory / "p.zurexe";
    fs::remove(path);
    const ScopedUmask mask(c.umask);
    ASSERT_TRUE(write_file_atomically(path, "package"));
    EXPECT_EQ(fs::status(path).permissions(), c.mode);
  }
}

// A writer ended by a signal between creating its temporary and renaming it
// leaves the temporary; the next write of the same file removes it. A live
// writer's, another file's, and in a shared directory another user's stay.
TEST(AtomicWrite, TheNextWriteRemovesWhatAnEndedWriterOfTheSameFileLeft) {
  ScratchDir dir;
  const fs::path path = dir.path() / "p.zurexe";
  const pid_t killed = ::fork();
  ASSERT_GE(killed, 0);
  if (killed == 0) {
    (void)write_file_atomically(path, [](int fd) {
      (void)::write(fd, "half", 4);
      ::raise(SIGKILL);
      return true;
    });
    std::_Exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(killed, &status, 0), killed);
  ASSERT_TRUE(WIFSIGNALED(status));
  const std::vector<std::string> leftover = directory_entries(dir.path());
  ASSERT_EQ(leftover.size(), 1u);
  EXPECT_TRUE(leftover[0].starts_with(".p.zurexe." + std::to_string(killed) + "."));

  const pid_t live = ::getppid();
  const std::string others[] = {".p.zurexe." + std::to_string(live) + ".1.tmp",
                                ".other.zurexe." + std::to_string(killed) + ".1.tmp"};
  for (const std::string& name : others) write_text(dir.path() / name, "part");
  ASSERT_TRUE(write_file_atomically(path, "package"));
  EXPECT_EQ(read_text(path), "package");
  EXPECT_EQ(directory_entries(dir.path()), (std::vector<std::string>{others[1], others[0], "p.zurexe"}));

  if (::geteuid() != 0) return;  // another user's file needs root to make
  const fs::path shared = dir.path() / "shared";
  fs::create_directories(shared);
  fs::permissions(shared, fs::perms(01777));
  const fs::path theirs = shared / (".p.zurexe." + std::to_string(killed) + ".1.tmp");
  write_text(theirs, "theirs");
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  ASSERT_TRUE(write_file_atomically(shared / "p.zurexe", "package"));
  EXPECT_EQ(directory_entries(shared), (std::vector<std::string>{theirs.filename(), "p.zurexe"}));
}

TEST(AtomicWrite, ConcurrentWritersLeaveOneWholeFile) {
  ScratchDir dir;
  const auto path = dir.path() / "out.txt";
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        EXPECT_TRUE(write_file_atomically(path, std::string(4096 + t, static_cast<char>('a' + t))));
      }
    });
  }
  for (auto& writer : writers) writer.join();
  const auto text = read_text(path);
  ASSERT_GE(text.size(), 4096u);
  EXPECT_EQ(text, std::string(text.size(), static_cast<char>('a' + (text.size() - 4096))));
  EXPECT_EQ(directory_entries(dir.path()), std::vector<std::string>{"out.txt"});
}

}  // namespace
}  // namespace atomic_write_test
