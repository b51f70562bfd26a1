#include "zur-common/atomic_write.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "zur-common/testing/scratch.hpp"

namespace {

namespace fs = std::filesystem;
using zur_common::AtomicWriteError;
using zur_common::write_file_atomically;
using zur_common::testing::read_text;
using zur_common::testing::ScratchDir;
using zur_common::testing::write_text;

// Only the target is left in the directory: no temporary file survives.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(AtomicWrite, WritesAndReplacesWholeFiles) {
  ScratchDir dir;
  const auto path = dir.path() / "out.json";
  ASSERT_TRUE(write_file_atomically(path, "first"));
  ASSERT_TRUE(write_file_atomically(path, std::string(1 << 20, 'x')));
  EXPECT_EQ(read_text(path), std::string(1 << 20, 'x'));
  ASSERT_TRUE(write_file_atomically(path, ""));
  EXPECT_EQ(read_text(path), "");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"out.json"});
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
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"out.json"});

  // A directory where the file goes: the rename fails (root ignores permission bits).
  const auto blocked = dir.path() / "blocked";
  fs::create_directories(blocked / "inside");
  auto refused = write_file_atomically(blocked, "x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, AtomicWriteError::Kind::Io);
  EXPECT_TRUE(refused.error().message().starts_with("rename " + dir.path().string() + "/.blocked.")) << refused.error().message();
  EXPECT_TRUE(fs::is_directory(blocked / "inside"));
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"blocked", "out.json"}));

  auto missing = write_file_atomically(dir.path() / "no" / "out.json", "x");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("create " + (dir.path() / "no").string() + "/.out.json."))
      << missing.error().message();
  EXPECT_TRUE(missing.error().message().ends_with(": No such file or directory")) << missing.error().message();
  EXPECT_EQ(missing.error().code, std::errc::no_such_file_or_directory);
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
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"out.txt"});
}

}  // namespace
