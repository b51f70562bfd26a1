#include "zur-codegen/exchange/snapshot_feed.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "zur-codegen/exchange/snapshot_reader.hpp"

namespace exchange_snapshot_feed_test {
namespace {

using zur_codegen::exchange::ByteStream;
using zur_codegen::exchange::kSnapshotBufferBytes;
using zur_codegen::exchange::read_snapshot;
using zur_codegen::exchange::SnapshotFeed;
using zur_codegen::exchange::SnapshotIoError;

constexpr std::size_t kRun = std::size_t{1} << 20;

// What the feed gives a parser of `text` that skips the value of every key
// "x" in the outer object, as the snapshot reader does with unknown keys.
struct Fed {
  std::string delivered;
  std::size_t last_column = 0;  // after the last byte given
  std::size_t most_held = 0;    // bytes the feed held at any one time
};

Fed feed_through(std::string_view text) {
  std::size_t at = 0;
  auto source = [&](std::span<char> buffer) -> std::expected<std::size_t, SnapshotIoError> {
    const std::size_t n = std::min(buffer.size(), text.size() - at);
    std::copy_n(text.data() + at, n, buffer.data());
    at += n;
    return n;
  };
  ByteStream stream(source);
  SnapshotFeed feed(stream);
  Fed fed;
  while (!feed.at_end()) {
    fed.delivered.push_back(feed.peek());
    feed.advance();
    fed.last_column = feed.here().column;
    if (fed.delivered.ends_with("\"x\"")) feed.skip_next_value(1);
  }
  fed.most_held = feed.most_held_bytes();
  return fed;
}

std::string run_of(std::string_view pattern, std::size_t bytes) {
  std::string run;
  run.reserve(bytes);
  while (run.size() < bytes) run += pattern;
  run.resize(bytes);
  return run;
}

// A skipped [] or {} stands for "" whatever whitespace it holds, and one that
// is not empty reaches the parser with the run shrunk to its first byte, each
// byte where it lies; either way the feed never holds the run.
TEST(SnapshotFeed, SkipsWhitespaceInsideASkippedContainerWithoutHoldingIt) {
  struct Case {
    std::string text;
    std::string delivered;
    std::size_t last_column;
  };
  const std::string spaces = run_of(" ", kRun);
  const std::string mixed = run_of(" \t\r", kRun);
  const Case cases[] = {
      {R"({"x":[)" + spaces + "]}", R"({"x":""})", 6 + kRun + 2},
      {R"({"x":{)" + mixed + "}}", R"({"x":""})", 6 + kRun + 2},
      {R"({"x":[)" + spaces + R"(1,[)" + spaces + "]]}", R"({"x":[ 1,""]})", 6 + kRun + 3 + kRun + 3},
      {R"({"x":[)" + spaces + "x]}", R"({"x":[ x]})", 6 + kRun + 3},
      {R"({"x":[)" + spaces, R"({"x":[ )", 7},
      {R"({"x":[])", R"({"x":"")", 7},
      {R"({"y":[)" + spaces + "]}", R"({"y":[ ]})", 6 + kRun + 2},
  };
  for (const Case& c : cases) {
    const Fed fed = feed_through(c.text);
    EXPECT_EQ(fed.delivered, c.delivered);
    EXPECT_EQ(fed.last_column, c.last_column) << c.delivered;
    EXPECT_LE(fed.most_held, 16u) << c.delivered;
  }
}

TEST(SnapshotFeed, ReadsASnapshotWithLongRunsInSkippedContainers) {
  const std::string spaces = run_of(" \n", 4 * kRun);
  const std::string text = R"({"x":[)" + spaces + R"(],"schema_version":3,"y":{)" + spaces +
                           R"(},"tile_count":4,"phases":[{"phase":7,"z":[)" + spaces + R"(],"transfers":[]}]})";
  for (std::size_t chunk : {kSnapshotBufferBytes, std::size_t{7}}) {
    std::size_t at = 0;
    auto read = read_snapshot([&](std::span<char> buffer) -> std::expected<std::size_t, SnapshotIoError> {
      const std::size_t n = std::min({chunk, buffer.size(), text.size() - at});
      std::copy_n(text.data() + at, n, buffer.data());
      at += n;
      return n;
    });
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(read->tile_count, 4u);
    ASSERT_EQ(read->phases.size(), 1u);
    EXPECT_EQ(read->phases[0].phase, 7u);
  }
}

}  // namespace
}  // namespace exchange_snapshot_feed_test
