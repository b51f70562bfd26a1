#include "zur-exchange/chunked/chunked.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace {

using zur_exchange::chunked::Chunked;

Chunked<int> filled(int n) {
  Chunked<int> c;
  for (int i = 0; i < n; ++i) c.push(i);
  return c;
}

std::vector<int> elements(const Chunked<int>& c) { return std::vector<int>(c.begin(), c.end()); }

std::vector<int> iota(int n) {
  std::vector<int> v(n);
  for (int i = 0; i < n; ++i) v[i] = i;
  return v;
}

TEST(Chunked, InsertingAtTheFrontCarriesIntoANewChunk) {
  Chunked<int> c;
  for (int i = 0; i < 129; ++i) c.insert(0, i);
  ASSERT_EQ(c.size(), 129u);
  ASSERT_EQ(c.chunk_count(), 2u);
  for (int i = 0; i < 129; ++i) ASSERT_EQ(c[i], 128 - i);
}

TEST(Chunked, ClonesShareChunksUntilAWriteTouchesThem) {
  const Chunked<int> source = filled(300);
  {
    Chunked<int> clone = source;
    for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(clone.chunk_data(k), source.chunk_data(k));
    clone.insert(260, -1);
    EXPECT_EQ(clone.chunk_data(0), source.chunk_data(0));
    EXPECT_EQ(clone.chunk_data(1), source.chunk_data(1));
    EXPECT_NE(clone.chunk_data(2), source.chunk_data(2));
    EXPECT_EQ(clone[260], -1);
    EXPECT_EQ(clone[261], 260);
  }
  {
    // The carried element travels through every later chunk.
    Chunked<int> clone = source;
    clone.insert(5, -1);
    for (std::size_t k = 0; k < 3; ++k) EXPECT_NE(clone.chunk_data(k), source.chunk_data(k));
    EXPECT_EQ(clone.size(), 301u);
    EXPECT_EQ(clone[300], 299);
  }
  EXPECT_EQ(elements(source), iota(300));

  const Chunked<int> full = filled(256);
  Chunked<int> grown = full;
  grown.push(256);
  ASSERT_EQ(grown.chunk_count(), 3u);
  EXPECT_EQ(grown.chunk_data(0), full.chunk_data(0));
  EXPECT_EQ(grown.chunk_data(1), full.chunk_data(1));
  EXPECT_EQ(full.size(), 256u);
}

TEST(Chunked, RemoveAndTruncateDropEmptiedChunks) {
  Chunked<int> c = filled(129);
  c.remove(128);
  EXPECT_EQ(c.chunk_count(), 1u);
  EXPECT_EQ(elements(c), iota(128));

  Chunked<int> d = filled(256);
  const Chunked<int> shared = d;
  d.truncate(128);
  EXPECT_EQ(d.chunk_count(), 1u);
  EXPECT_EQ(d.chunk_data(0), shared.chunk_data(0));
  d.truncate(100);
  EXPECT_NE(d.chunk_data(0), shared.chunk_data(0));
  EXPECT_EQ(elements(d), iota(100));
  EXPECT_EQ(shared.size(), 256u);
  d.truncate(0);
  EXPECT_EQ(d.chunk_count(), 0u);
  EXPECT_TRUE(d.empty());
}

TEST(Chunked, SlicesBorrowWithinOneChunkAndCopyAcrossChunks) {
  const Chunked<int> c = filled(300);
  const auto across = c.slice(120, 130);
  EXPECT_FALSE(across.borrowed());
  EXPECT_EQ(std::vector<int>(across.span().begin(), across.span().end()),
            std::vector<int>({120, 121, 122, 123, 124, 125, 126, 127, 128, 129}));
  const auto first = c.slice(0, 128);
  EXPECT_TRUE(first.borrowed());
  EXPECT_EQ(first.span().data(), c.chunk_data(0));
  EXPECT_EQ(first.span().size(), 128u);
  EXPECT_TRUE(c.slice(200, 200).span().empty());
  EXPECT_EQ(c.slice(256, 300).span().front(), 256);
}

// Random edits against a plain vector; after each one the chunk layout must
// hold (full chunks, no empty chunk) and a clone taken before must be unchanged.
TEST(Chunked, RandomEditsMatchAPlainVector) {
  std::mt19937 rng(7);
  Chunked<int> c;
  std::vector<int> v;
  std::size_t max_len = 0;
  for (int step = 0; step < 4000; ++step) {
    const Chunked<int> before = c;
    const std::vector<int> before_v = v;
    const int op = static_cast<int>(rng() % 50);
    if (op < 20 || v.empty()) {
      const std::size_t at = rng() % (v.size() + 1);
      c.insert(at, step);
      v.insert(v.begin() + static_cast<std::ptrdiff_t>(at), step);
    } else if (op < 32) {
      const std::size_t at = rng() % v.size();
      c.remove(at);
      v.erase(v.begin() + static_cast<std::ptrdiff_t>(at));
    } else if (op < 49) {
      c.push(step);
      v.push_back(step);
    } else {
      const std::size_t n = v.size() - rng() % std::min<std::size_t>(v.size() + 1, 20);
      c.truncate(n);
      v.resize(n);
    }
    ASSERT_EQ(c.size(), v.size());
    ASSERT_EQ(c.chunk_count(), (v.size() + 127) / 128);
    ASSERT_EQ(elements(c), v);
    ASSERT_EQ(elements(before), before_v);
    max_len = std::max(max_len, v.size());
  }
  EXPECT_GT(max_len, 3 * 128u);  // the edits reached several chunks
}

TEST(Chunked, AMovedFromContainerIsEmpty) {
  Chunked<int> a = filled(200);
  Chunked<int> b = std::move(a);
  EXPECT_EQ(b.size(), 200u);
  EXPECT_TRUE(a.empty());  // NOLINT: a moved-from container is defined to be empty
  EXPECT_EQ(a.chunk_count(), 0u);
  a.push(1);
  EXPECT_EQ(elements(a), std::vector<int>({1}));
}

TEST(ChunkedDeath, OutOfRangeIndicesStopTheProcess) {
  Chunked<int> c = filled(3);
  EXPECT_DEATH(c.insert(4, 0), "assertion failed: index <= self.len");
  EXPECT_DEATH(c.remove(3), "assertion failed: index < self.len");
  EXPECT_DEATH(c.truncate(4), "assertion failed: len <= self.len");
  EXPECT_DEATH((void)c.slice(2, 4), "assertion failed: range.start <= range.end && range.end <= self.len");
}

}  // namespace
