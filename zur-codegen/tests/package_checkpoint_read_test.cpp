// Loading a search-state checkpoint from a path that holds none: every
// failure names the path, and none waits for good.
#include "zur-codegen/package/local/checkpoint/state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <variant>
#include <vector>

#include "zur-common/testing/scratch.hpp"

namespace package_checkpoint_read_test {
namespace {

namespace fs = std::filesystem;
using zur_codegen::package::PackageBuildError;
using zur_codegen::package::local::checkpoint::State;
using zur_common::testing::ScratchDir;

// The load's message; a load still waiting on a FIFO after a generous while
// is let go by opening and closing its writing end, so that the test ends
// with a message that is not the one it expects.
std::string load_failure(const fs::path& path) {
  auto loading = std::async(std::launch::async, [path] { return State::load(path, "context"); });
  if (loading.wait_for(std::chrono::seconds(60)) == std::future_status::timeout) {
    const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
  }
  auto loaded = loading.get();
  if (loaded) return "loaded";
  if (!std::holds_alternative<PackageBuildError::Io>(loaded.error().value)) return "not I/O: " + loaded.error().message();
  return loaded.error().message();
}

TEST(SearchCheckpointRead, NamesThePathOfWhatHoldsNoCheckpoint) {
  ScratchDir dir;
  const fs::path fifo = dir.path() / "state.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    fs::path path;
    std::string reason;
  };
  const std::vector<Case> cases{
      {dir.path() / "absent.json", "No such file or directory"},
      {dir.path(), "Is a directory"},
      {fifo, "no process is writing the FIFO"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(load_failure(c.path), "I/O error: read " + c.path.string() + ": " + c.reason);
  }
}

}  // namespace
}  // namespace package_checkpoint_read_test
