#include "zur-exchange/chunked/chunked.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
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

// A clone cut back inside a shared chunk copies only the kept elements and
// takes the spare room asked for: that many pushes reuse the copy.
TEST(Chunked, TruncatingASharedChunkCopiesTheKeptPrefixWithSpareRoom) {
  const Chunked<int> shared = filled(200);
  Chunked<int> c = shared;
  c.truncate(150, 5);
  const int* copy = c.chunk_data(1);
  EXPECT_NE(copy, shared.chunk_data(1));
  EXPECT_EQ(c.chunk_data(0), shared.chunk_data(0));
  for (int i = 0; i < 5; ++i) c.push(1000 + i);
  EXPECT_EQ(c.chunk_data(1), copy);
  std::vector<int> expected = iota(150);
  for (int i = 0; i < 5; ++i) expected.push_back(1000 + i);
  EXPECT_EQ(elements(c), expected);
  EXPECT_EQ(elements(shared), iota(200));
}

// A prefix cut from another container is what a clone truncated to it is:
// the same elements, whole chunks shared with the source, the cut chunk a
// copy with the spare room asked for, and the source unchanged; anything the
// container held before is dropped.
TEST(Chunked, APrefixCutFromAnotherIsACloneTruncated) {
  const Chunked<int> source = filled(600);
  for (const std::uint64_t cut : {0, 1, 127, 128, 129, 256, 300, 599, 600}) {
    Chunked<int> clone = source;
    clone.truncate(cut, 3);
    Chunked<int> prefix = filled(1000);
    prefix.assign_prefix(source, cut, 3);
    ASSERT_EQ(elements(prefix), elements(clone)) << cut;
    ASSERT_EQ(prefix.chunk_count(), clone.chunk_count()) << cut;
    for (std::size_t k = 0; k < prefix.chunk_count(); ++k) {
      const bool cut_chunk = k + 1 == prefix.chunk_count() && cut % 128 != 0;
      EXPECT_EQ(prefix.chunk_data(k) == source.chunk_data(k), !cut_chunk) << cut << " chunk " << k;
    }
    // The spare room, where the pushes stay inside the cut chunk.
    if (cut % 128 != 0 && cut % 128 + 3 <= 128) {
      const int* copy = prefix.chunk_data(prefix.chunk_count() - 1);
      for (int i = 0; i < 3; ++i) prefix.push(-1);
      EXPECT_EQ(prefix.chunk_data(prefix.chunk_count() - 1), copy) << cut;
    }
    EXPECT_EQ(elements(source), iota(600));
  }
}

// Reserved room holds the first pushes in place; the chunk layout is the
// usual one once elements arrive, and a container with elements ignores it.
TEST(Chunked, ReservedRoomTakesTheFirstPushesInPlace) {
  Chunked<int> c;
  c.reserve(40);
  EXPECT_TRUE(c.empty());
  c.push(0);
  const int* first = c.chunk_data(0);
  for (int i = 1; i < 40; ++i) c.push(i);
  EXPECT_EQ(c.chunk_data(0), first);
  for (int i = 40; i < 200; ++i) c.push(i);
  EXPECT_EQ(c.chunk_count(), 2u);
  EXPECT_EQ(elements(c), iota(200));

  const int* before = c.chunk_data(1);
  c.reserve(100);
  EXPECT_EQ(c.chunk_data(1), before);
  EXPECT_EQ(c.chunk_count(), 2u);

  Chunked<int> reserved;
  reserved.reserve(8);
  const Chunked<int> empty_clone = reserved;
  reserved.push(1);
  EXPECT_TRUE(empty_clone.empty());
  EXPECT_EQ(elements(reserved), std::vector<int>({1}));

  Chunked<int> cut;
  cut.reserve(8);
  cut.truncate(0);
  EXPECT_EQ(cut.chunk_count(), 0u);
  cut.push(5);
  EXPECT_EQ(elements(cut), std::vector<int>({5}));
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

// An element as large as an encoder checkpoint: its chunks hold 16.
struct Wide {
  int value = 0;
  std::array<int, 9> padding{};

  friend bool operator==(const Wide&, const Wide&) = default;
};

// Random edits against a plain vector; after each one the chunk layout must
// hold (full chunks, no empty chunk) and a clone taken before must be unchanged.
template <class T>
void check_random_edits(T (*make)(int)) {
  constexpr std::size_t n = Chunked<T>::kElements;
  std::mt19937 rng(7);
  Chunked<T> c;
  std::vector<T> v;
  const auto contents = [](const Chunked<T>& x) { return std::vector<T>(x.begin(), x.end()); };
  std::size_t max_len = 0;
  for (int step = 0; step < 4000; ++step) {
    const Chunked<T> before = c;
    const std::vector<T> before_v = v;
    const int op = static_cast<int>(rng() % 50);
    if (op < 20 || v.empty()) {
      const std::size_t at = rng() % (v.size() + 1);
      c.insert(at, make(step));
      v.insert(v.begin() + static_cast<std::ptrdiff_t>(at), make(step));
    } else if (op < 32) {
      const std::size_t at = rng() % v.size();
      c.remove(at);
      v.erase(v.begin() + static_cast<std::ptrdiff_t>(at));
    } else if (op < 49) {
      c.push(make(step));
      v.push_back(make(step));
    } else {
      const std::size_t cut = v.size() - rng() % std::min<std::size_t>(v.size() + 1, 20);
      c.truncate(cut, static_cast<std::uint32_t>(rng() % 10));
      v.resize(cut);
    }
    ASSERT_EQ(c.size(), v.size());
    ASSERT_EQ(c.chunk_count(), (v.size() + n - 1) / n);
    ASSERT_EQ(contents(c), v);
    ASSERT_EQ(contents(before), before_v);
    max_len = std::max(max_len, v.size());
  }
  EXPECT_GT(max_len, 3 * n);  // the edits reached several chunks
}

TEST(Chunked, RandomEditsMatchAPlainVector) {
  check_random_edits<int>([](int i) { return i; });
  check_random_edits<Wide>([](int i) { return Wide{i, {}}; });
}

// Chunks of large elements are shorter, so that copying one stays small.
TEST(Chunked, ChunkLengthFollowsTheElementSize) {
  struct Twelve {
    std::array<std::uint32_t, 3> w;
  };
  struct FortyFour {
    std::array<std::uint32_t, 11> w;
  };
  EXPECT_EQ(Chunked<int>::kElements, 128u);
  EXPECT_EQ(Chunked<std::uint64_t>::kElements, 64u);
  EXPECT_EQ(Chunked<Twelve>::kElements, 64u);
  EXPECT_EQ(Chunked<Wide>::kElements, 16u);
  EXPECT_EQ(Chunked<FortyFour>::kElements, 16u);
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
