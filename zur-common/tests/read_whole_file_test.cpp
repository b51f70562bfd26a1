#include "zur-common/read_whole_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "zur-common/testing/scratch.hpp"

namespace read_whole_file_test {
namespace {

namespace fs = std::filesystem;
using zur_common::read_whole_file;
using zur_common::read_whole_text;
using zur_common::ReadFileError;
using zur_common::testing::ScratchDir;
using zur_common::testing::write_text;

using TextResult = std::expected<std::string, ReadFileError>;

// Reads `path` on a thread of its own. A read still waiting after a generous
// while is let go by opening and closing the FIFO's writing end, which ends
// it with an empty file: what the test then sees is that empty file, not the
// error it expects.
TextResult read_fifo_or_release(const fs::path& fifo) {
  auto reading = std::async(std::launch::async, [fifo] { return read_whole_text(fifo, 1 << 20); });
  if (reading.wait_for(std::chrono::seconds(60)) == std::future_status::timeout) {
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
  }
  return reading.get();
}

std::string outcome(const TextResult& read) {
  if (read) return "read " + std::to_string(read->size()) + " bytes";
  return read.error().reason + " (" + std::to_string(read.error().code.value()) + ")";
}

// Every way a read can end other than with the whole file gives the reason
// and the system's code, for the caller to put after the path.
TEST(ReadWholeFile, RefusesWhatCannotBeReadWholeWithTheReason) {
  ScratchDir dir;
  const fs::path fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  write_text(dir.path() / "five", "12345");
  struct Case {
    std::string what;
    fs::path path;
    std::uint64_t limit;
    std::string outcome;
  };
  const std::vector<Case> cases{
      {"a missing file", dir.path() / "none", 100, "No such file or directory (" + std::to_string(ENOENT) + ")"},
      {"a directory", dir.path(), 100, "Is a directory (" + std::to_string(EISDIR) + ")"},
      {"an endless stream", "/dev/zero", 1 << 20, "larger than 1048576 bytes (" + std::to_string(EFBIG) + ")"},
      {"a file one byte past the bound", dir.path() / "five", 4, "larger than 4 bytes (" + std::to_string(EFBIG) + ")"},
      {"a file at the bound", dir.path() / "five", 5, "read 5 bytes"},
      {"an empty stream", "/dev/null", 5, "read 0 bytes"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(read_whole_text(c.path, c.limit)), c.outcome) << c.what;
  }
  EXPECT_EQ(outcome(read_fifo_or_release(fifo)),
            "no process is writing the FIFO (" + std::to_string(ENXIO) + ")");
}

// A pipe whose writer has written and closed, given by its /proc name as a
// process substitution gives it, is read whole; so is a FIFO whose writer
// waits in its own open when the read starts, and one whose writer starts a
// moment after.
TEST(ReadWholeFile, ReadsPipesAndFifosWithAWriter) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const std::string piped(100000, 'p');
  std::thread feeder([&] {
    ASSERT_EQ(::write(ends[1], piped.data(), piped.size()), static_cast<ssize_t>(piped.size()));
    ::close(ends[1]);
  });
  auto from_pipe = read_whole_file("/proc/self/fd/" + std::to_string(ends[0]), zur_common::kUnboundedRead);
  feeder.join();
  ::close(ends[0]);
  ASSERT_TRUE(from_pipe) << from_pipe.error().reason;
  EXPECT_EQ(std::string(from_pipe->begin(), from_pipe->end()), piped);

  ScratchDir dir;
  const fs::path fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const auto delay : {std::chrono::milliseconds(0), std::chrono::milliseconds(50)}) {
    std::thread writer([&] {
      std::this_thread::sleep_for(delay);
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, "image", 5), 5);
      ::close(fd);
    });
    auto read = read_fifo_or_release(fifo);
    writer.join();
    ASSERT_TRUE(read) << read.error().reason;
    EXPECT_EQ(*read, "image");
  }
}

}  // namespace
}  // namespace read_whole_file_test
