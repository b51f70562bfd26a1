// Hostile input: whatever the bytes, a read either fails with an error or
// returns a package that passes validation, and never uses memory out of
// proportion to the file.
#include <sys/resource.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "package_test_support.hpp"

namespace reader_robustness_test {

namespace {

using namespace zur_package;
using namespace zur_package::testing;

std::uint64_t word_at(const std::vector<std::uint8_t>& bytes, std::size_t word) {
  std::uint64_t w = 0;
  std::memcpy(&w, bytes.data() + 8 + word * 8, 8);  // message words follow the one-word segment table
  return w;
}
void set_word(std::vector<std::uint8_t>& bytes, std::size_t word, std::uint64_t w) {
  std::memcpy(bytes.data() + 8 + word * 8, &w, 8);
}
// Target of the pointer at `word` (struct or list pointer in the same segment).
std::size_t target_of(const std::vector<std::uint8_t>& bytes, std::size_t word) {
  auto offset = static_cast<std::int32_t>(static_cast<std::uint32_t>(word_at(bytes, word))) >> 2;
  return word + 1 + static_cast<std::size_t>(static_cast<std::ptrdiff_t>(offset));
}

// A small file whose tile images all point at one shared segment list: read
// naively it expands to thousands of times its size.
std::vector<std::uint8_t> shared_segment_file(std::uint32_t tiles, std::uint32_t data_bytes) {
  Application app;
  for (std::uint32_t t = 0; t < tiles; ++t) app.tiles.push_back(TileImage{.physical_tile = t});
  app.tiles[0].segments = {Segment{0x60000, data_bytes, 1, filled(data_bytes, 3)}};
  auto bytes = package_bytes(app);
  EXPECT_EQ(bytes[0], 0);  // one segment

  std::size_t root = target_of(bytes, 0);
  std::size_t tag = target_of(bytes, root + 2 + 2);  // pointer 2 of Application: tiles
  auto element = [&](std::uint32_t t) { return tag + 1 + std::size_t{t} * 3; };
  std::size_t first_pointer = element(0) + 2;
  std::size_t shared = target_of(bytes, first_pointer);
  std::uint64_t upper = word_at(bytes, first_pointer) & 0xFFFFFFFF00000000ull;
  for (std::uint32_t t = 1; t < tiles; ++t) {
    std::size_t pointer = element(t) + 2;
    auto offset = static_cast<std::int64_t>(shared) - static_cast<std::int64_t>(pointer + 1);
    set_word(bytes, pointer, upper | ((static_cast<std::uint64_t>(offset) << 2 | 1) & 0xFFFFFFFF));
  }
  return bytes;
}

TEST(ReaderRobustness, SharedPointersCannotExpandAReadWithoutBound) {
  // 4,096 tiles sharing one 64 KiB segment: a 200 KiB file that would copy
  // 256 MiB. The traversal budget, a multiple of the message's own size,
  // stops it.
  auto bytes = shared_segment_file(4096, 0x10000);
  ASSERT_LT(bytes.size(), std::size_t{256} << 10);
  auto read = read_bytes(bytes);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, PackageError::Kind::Capnp);
  EXPECT_NE(read.error().text.find("traversal limit"), std::string::npos) << read.error().text;

  // The same sharing on a few tiles stays inside the budget and reads.
  auto small = read_bytes(shared_segment_file(3, 64));
  ASSERT_TRUE(small) << small.error().message();
  EXPECT_EQ(small->tiles[2].segments, small->tiles[0].segments);
}

std::size_t virtual_memory_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
  }
  return 0;
}

void expect_error_or_valid(std::span<const std::uint8_t> bytes, const char* what, std::size_t index) {
  auto read = read_bytes(bytes);
  if (read) {
    auto valid = read->validate();
    EXPECT_TRUE(valid.has_value()) << what << " " << index << ": " << valid.error().message();
  }
}

void fuzz_reader() {
  const auto base = package_bytes(full_package(8));
  std::mt19937_64 random(20240611);

  for (std::size_t length = 0; length < base.size(); length += (length % 8 == 0 ? 3 : 5)) {
    expect_error_or_valid(std::span(base).first(length), "truncated to", length);
  }
  for (std::size_t i = 0; i < 4000; ++i) {
    auto bytes = base;
    int flips = i % 4 == 0 ? 8 : 1;
    for (int f = 0; f < flips; ++f) {
      auto bit = random() % (bytes.size() * 8);
      bytes[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    }
    expect_error_or_valid(bytes, "bit flips", i);
  }
  for (std::size_t i = 0; i < 500; ++i) {
    std::vector<std::uint8_t> bytes(random() % 2048);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    if (i % 2 == 0 && bytes.size() >= 16) {
      // A plausible frame around random content: one segment of the right size.
      std::uint32_t header[2] = {0, static_cast<std::uint32_t>(bytes.size() / 8 - 1)};
      std::memcpy(bytes.data(), header, 8);
    }
    expect_error_or_valid(bytes, "random file", i);
  }
}

TEST(ReaderRobustness, DamagedAndRandomFilesGiveErrorsOrValidPackagesWithinBoundedMemory) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // Whatever a file claims, reading it must fit in this much more
        // address space; an allocation beyond it aborts the child.
        rlimit limit{};
        limit.rlim_cur = limit.rlim_max = virtual_memory_bytes() + (std::size_t{512} << 20);
        ::setrlimit(RLIMIT_AS, &limit);
        fuzz_reader();
        std::exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

// The library quotes the bytes it found in its error text; those come from
// the file and must not reach the terminal raw, nor cut the text at a NUL.
TEST(ReaderRobustness, LibraryErrorsQuoteTheFilesBytesPrintably) {
  Application app = full_package(8);
  app.debug_regions = {DebugRegion{"region", 0, 0x60000, 16}};
  auto bytes = package_bytes(app);
  const std::string_view name("region", 7);  // with its NUL terminator
  auto at = std::search(bytes.begin(), bytes.end(), name.begin(), name.end());
  ASSERT_NE(at, bytes.end());
  at[6] = 0xC0;  // the terminator replaced by a byte that starts no UTF-8 sequence

  auto read = read_bytes(bytes);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, PackageError::Kind::Capnp);
  EXPECT_NE(read.error().text.find("[\\x{c0} == \\0]"), std::string::npos) << read.error().text;
  for (char c : read.error().text) EXPECT_TRUE(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) << read.error().text;
}

}  // namespace

}  // namespace reader_robustness_test
