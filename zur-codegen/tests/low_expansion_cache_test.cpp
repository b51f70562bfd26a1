// The expansion cache: what it looks up, counts and stores, the copy lists
// it computes (against the lockstep walk of the two views, byte by byte),
// the conversion plans it chooses, and eight threads sharing one cache.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "low_expand_test_support.hpp"
#include "zur-codegen/low/copy/for_each_copy_span.hpp"
#include "zur-codegen/low/expand/cache/expansion_cache.hpp"
#include "zur-codegen/low/expand/copies/view_byte_traversal.hpp"
#include "zur-codegen/storage/traversal/panel_traversal.hpp"

namespace zur_codegen::low::copy {
// GoogleTest finds this by argument-dependent lookup, so it has to sit in the namespace of
// CopyPlan.
inline void PrintTo(const CopyPlan& plan, std::ostream* os) { *os << zur_common::debug_string(plan); }
}  // namespace zur_codegen::low::copy

namespace low_expansion_cache_test {

namespace {

using namespace storage_test;
using namespace expand_test;
using zur_codegen::low::copy::CopyOperation;
using zur_codegen::low::copy::CopyOrder;
using zur_codegen::low::copy::CopyPattern;
using zur_codegen::low::copy::CopyPlan;
using zur_codegen::low::copy::CopyStaging;
using zur_codegen::low::expand::ExpansionError;
using zur_codegen::low::expand::cache::CacheStats;
using zur_codegen::low::expand::cache::CopyList;
using zur_codegen::low::expand::cache::ExpansionCache;
using zur_codegen::low::expand::cache::SharedPlan;
using zur_codegen::low::expand::cache::ViewPair;
using zur_codegen::low::expand::copies::view_byte_traversal;
using Dims = std::vector<std::uint32_t>;

// The order is entries, hits, misses, so {1, 1, 1} means one stored result that was computed once
// and found once.
const CacheStats kNothing{0, 0, 0};

BytePairs moved_pairs(const CopyList& copies) {
  BytePairs pairs;
  for (const auto& copy : *copies) append_pairs(copy, pairs);
  return pairs;
}

// ---------------------------------------------------------------- counting

class CacheCounting : public ::testing::Test {
 protected:
  // 0, 1: equal AMP-left shards on tiles 0 and 1; 2, 3: equal row-major
  // shards; 4: a row-major shard of another size; 5, 6: F8 row-major, long,
  // on tiles 0 and 1.
  std::vector<lg::BlockValue> values{
      shard(0, 0, format(f16(), amp(AmpOrder::Left)), box({{0, 4}, {0, 32}})),
      shard(1, 1, format(f16(), amp(AmpOrder::Left)), box({{0, 4}, {0, 32}})),
      shard(2, 0, format(f16(), row_major()), box({{0, 4}, {0, 32}})),
      shard(3, 1, format(f16(), row_major()), box({{0, 4}, {0, 32}})),
      shard(4, 1, format(f16(), row_major()), box({{0, 2}, {0, 32}})),
      shard(5, 0, format(f8(), row_major()), box({{0, 1}, {0, 40000}})),
      shard(6, 1, format(f8(), row_major()), box({{0, 1}, {0, 40000}}))};

  lg::ShardView whole(std::uint32_t i) const { return view_of(i, values[i].extents); }
  // Rows [a, b) of shard i.
  lg::ShardView rows(std::uint32_t i, std::uint32_t a, std::uint32_t b) const {
    lg::ShardView view = whole(i);
    view.extents[0].start = a;
    view.extents[0].logical_end = view.extents[0].physical_end = b;
    return view;
  }
};

// The same two requests are made twice of both caches. The enabled one computes each on the first
// round and finds it on the second, while the disabled one must give equal results and keep its
// counters at zero.
TEST_F(CacheCounting, ADisabledCacheComputesWithoutCounting) {
  ExpansionCache cache = ExpansionCache::disabled();
  ExpansionCache enabled;
  for (int i = 0; i < 2; ++i) {
    auto copies = cache.copy(values, whole(0), whole(2), CopyOrder::Semantic);
    auto expected = enabled.copy(values, whole(0), whole(2), CopyOrder::Semantic);
    ASSERT_TRUE(copies && expected);
    EXPECT_EQ(**copies, **expected);
    const std::vector<ViewPair> pairs{{whole(2), whole(0)}};
    auto plan = cache.plan(values, pairs, lg::BlockValueId{0}, false);
    auto expected_plan = enabled.plan(values, pairs, lg::BlockValueId{0}, false);
    ASSERT_TRUE(plan && expected_plan);
    EXPECT_EQ(**plan, **expected_plan);
  }
  EXPECT_EQ(cache.stats(), kNothing);
  EXPECT_EQ(cache.plan_stats(), kNothing);
  EXPECT_EQ(enabled.stats(), (CacheStats{1, 1, 1}));
  EXPECT_EQ(enabled.plan_stats(), (CacheStats{1, 1, 1}));
}

// A key describes geometry, not shard ids, so a second pair of equal shards finds the first pair's
// entry. Whether both views lie in one shard is part of the key as well: the copies come out equal
// here, yet the two requests count as two misses and two entries.
TEST_F(CacheCounting, EqualGeometryOnOtherShardsHitsAndOneShardIsAnotherKey) {
  ExpansionCache cache;
  ASSERT_TRUE(cache.copy(values, whole(0), whole(2), CopyOrder::Semantic));
  auto again = cache.copy(values, whole(1), whole(3), CopyOrder::Semantic);
  ASSERT_TRUE(again);
  EXPECT_EQ(cache.stats(), (CacheStats{1, 1, 1}));
  // Rows 0..2 onto rows 2..4: within shard 2, and from shard 2 into shard 3.
  auto within = cache.copy(values, rows(2, 0, 2), rows(2, 2, 4), CopyOrder::Physical);
  auto across = cache.copy(values, rows(2, 0, 2), rows(3, 2, 4), CopyOrder::Physical);
  ASSERT_TRUE(within && across);
  EXPECT_EQ(**within, **across);
  EXPECT_EQ(cache.stats(), (CacheStats{3, 1, 3}));
}

TEST_F(CacheCounting, CheapRequestsBypassTheTables) {
  ExpansionCache cache;
  // Whole shards: physical in any order, semantic between row-major shards.
  ASSERT_TRUE(cache.copy(values, whole(0), whole(2), CopyOrder::Physical));
  ASSERT_TRUE(cache.copy(values, whole(2), whole(3), CopyOrder::Semantic));
  ASSERT_TRUE(cache.copy(values, whole(2), whole(3), CopyOrder::Semantic));
  EXPECT_EQ(cache.stats(), kNothing);
  // A padded plan whose one pair writes the whole destination.
  const std::vector<ViewPair> whole_pair{{whole(0), whole(2)}};
  auto bypassed = cache.plan(values, whole_pair, lg::BlockValueId{2}, true);
  ASSERT_TRUE(bypassed);
  EXPECT_EQ(**bypassed, CopyPlan{});
  EXPECT_EQ(cache.plan_stats(), kNothing);

  // Not cheap: a semantic copy of a non-row-major shard, a part of a shard,
  // a padded plan of two pairs and an unpadded one.
  ASSERT_TRUE(cache.copy(values, whole(0), whole(2), CopyOrder::Semantic));
  ASSERT_TRUE(cache.copy(values, rows(2, 0, 2), rows(3, 0, 2), CopyOrder::Physical));
  EXPECT_EQ(cache.stats(), (CacheStats{2, 0, 2}));
  // Together the halves cover the shard, but the shortcut applies to a single pair, so this plan
  // goes through the table; the plan after it does so because covers_padding is false.
  const std::vector<ViewPair> halves{{rows(2, 0, 2), rows(3, 0, 2)}, {rows(2, 2, 4), rows(3, 2, 4)}};
  ASSERT_TRUE(cache.plan(values, halves, lg::BlockValueId{3}, true));
  ASSERT_TRUE(cache.plan(values, whole_pair, lg::BlockValueId{2}, false));
  EXPECT_EQ(cache.plan_stats(), (CacheStats{2, 0, 2}));
}

TEST_F(CacheCounting, PlansOfManyPairsBypassThePlanTable) {
  // Byte 2k of shard 5 into byte k of shard 6, for the first `n` bytes.
  const auto gather = [&](std::uint32_t n) {
    // Taking every second source byte keeps neighbouring pairs from forming one larger view, so n
    // pairs stay n separate ranges on the source side. At n = 65 the last source byte is 128, well
    // inside the 40000 of shard 5.
    std::vector<ViewPair> pairs;
    for (std::uint32_t k = 0; k < n; ++k) {
      pairs.emplace_back(view_of(5, box({{0, 1}, {2 * k, 2 * k + 1}})), view_of(6, box({{0, 1}, {k, k + 1}})));
    }
    return pairs;
  };
  ExpansionCache cache;
  ExpansionCache disabled = ExpansionCache::disabled();
  for (const std::uint32_t n : {64u, 64u, 65u, 65u}) {
    auto planned = cache.plan(values, gather(n), lg::BlockValueId{6}, false);
    auto expected = disabled.plan(values, gather(n), lg::BlockValueId{6}, false);
    ASSERT_TRUE(planned && expected);
    EXPECT_EQ(**planned, **expected) << n << " pairs";
  }
  // 64 pairs: stored, then found; 65 pairs: computed twice, neither counted nor stored.
  EXPECT_EQ(cache.plan_stats(), (CacheStats{1, 1, 1}));
}

// 32768 distinct lengths fill the copy table. A further key is computed on each request and
// counted as a miss but not stored: length 32769 misses twice, and length 7 is still found
// afterwards.
TEST_F(CacheCounting, AFullTableStillComputesAndCountsEveryMiss) {
  ExpansionCache cache;
  // Source and destination are the same view of shard 5. The shard's 40000 bytes exceed the
  // longest request, so none of them is a whole-shard copy that would bypass the table.
  const auto bytes = [&](std::uint32_t n) { return view_of(5, box({{0, 1}, {0, n}})); };
  for (std::uint32_t n = 1; n <= 32768; ++n) ASSERT_TRUE(cache.copy(values, bytes(n), bytes(n), CopyOrder::Physical));
  EXPECT_EQ(cache.stats(), (CacheStats{32768, 0, 32768}));
  for (int i = 0; i < 2; ++i) {
    auto copies = cache.copy(values, bytes(32769), bytes(32769), CopyOrder::Physical);
    ASSERT_TRUE(copies);
    EXPECT_EQ(moved_pairs(*copies).size(), 32769u);
  }
  EXPECT_EQ(cache.stats(), (CacheStats{32768, 0, 32770}));
  ASSERT_TRUE(cache.copy(values, bytes(7), bytes(7), CopyOrder::Physical));
  EXPECT_EQ(cache.stats(), (CacheStats{32768, 1, 32770}));
}

// Four rows cannot be copied onto two. The request is counted as a miss although it fails, and
// since nothing is stored the same request misses again, which is why misses equal i.
TEST_F(CacheCounting, AFailedComputationStoresNothing) {
  ExpansionCache cache;
  for (std::uint64_t i = 1; i <= 2; ++i) {
    auto copies = cache.copy(values, whole(0), whole(4), CopyOrder::Semantic);
    ASSERT_FALSE(copies);
    EXPECT_EQ(copies.error(), (ExpansionError{ExpansionError::Storage{zur_codegen::storage::StorageError::invalid_view()}}));
    EXPECT_EQ(copies.error().message(),
              "invalid tensor storage view: view extents are not a valid subset of the shard");
    EXPECT_EQ(cache.stats(), (CacheStats{0, 0, i}));
  }
}

// ------------------------------------------------------------ copy oracle

struct Shard {
  TensorFormat format;
  Extents extents;
  Dims d;  // physical sizes
};

// Block sizes of 0 are only placeholders: random_shard replaces them with sizes that suit the
// precision before the order is used in a format.
std::vector<ElementOrder> every_order() {
  return {row_major(),
          block_major(0, 0),
          transposed_block_major(0, 0),
          amp(AmpOrder::Left),
          amp(AmpOrder::TransposedLeft),
          amp(AmpOrder::TransposedRight),
          amp(AmpOrder::Output),
          amp(AmpOrder::TransposedOutput)};
}

class CopyListOracle : public ::testing::Test {
 protected:
  // A fixed seed makes a run repeatable. All draws come from this one generator, so adding or
  // removing a draw changes the later shards and views, and with them the counts checked at the
  // end.
  std::mt19937 rng{9107};

  // Both bounds are included and lo must not exceed hi, so callers make sure that differences such
  // as d - size cannot wrap below zero.
  std::uint32_t pick(std::uint32_t lo, std::uint32_t hi) {
    return std::uniform_int_distribution<std::uint32_t>(lo, hi)(rng);
  }
  template <class T>
  T pick_of(const std::vector<T>& options) {
    return options[pick(0, static_cast<std::uint32_t>(options.size() - 1))];
  }

  // A shard whose sizes fit its order; with `panels` both matrix sizes are
  // 64 or 128 and blocks panel-friendly.
  Shard random_shard(const Precision& precision, ElementOrder order, bool panels) {
    Shard s;
    // Number of elements in 32 bytes: 32 for F8, 16 for F16, 8 for F32. Grouped sizes below are
    // multiples of it.
    const std::uint32_t g = 32 / precision.element_size();
    const bool matrix = !std::holds_alternative<ElementOrder::RowMajor>(order.value);
    // Orders other than row-major arrange two matrix axes and need rank 2 or 3. A plain row-major
    // shard may have any rank from 0, a scalar with no extents, up to 3.
    const std::size_t rank = matrix || panels ? pick(2, 3) : pick(0, 3);
    s.d.assign(rank, 0);
    for (auto& x : s.d) x = matrix || panels ? pick(1, 2) : pick(1, 9);
    if (matrix || panels) {
      const bool transposed = is_transposed(order);
      // l goes to axis p and m to axis q, and a transposed order swaps the two. At rank 3 that is
      // p = 1, q = 2 normally and p = 2, q = 1 when transposed.
      const std::size_t p = transposed ? rank - 1 : rank - 2;
      const std::size_t q = transposed ? rank - 2 : rank - 1;
      std::uint32_t l = pick(1, 6);
      std::uint32_t m = pick(1, 3);
      if (auto* block = std::get_if<ElementOrder::BlockMajor>(&order.value)) {
        const auto rb = static_cast<std::uint16_t>(g * pick(1, 2));
        // Panel shards have sides of 64 or 128, so their block widths are limited to values that
        // divide 64; a width of 3 would not.
        const auto cb = panels ? pick_of<std::uint16_t>({8, 16, 32}) : pick_of<std::uint16_t>({1, 2, 3, 8, 16});
        if (std::holds_alternative<BlockMajorOrder::Matrix>(block->order.value)) {
          block->order.value = BlockMajorOrder::Matrix{rb, cb};
        } else {
          block->order.value = BlockMajorOrder::TransposedMatrix{rb, cb};
        }
        // Both sides hold whole blocks: for F16 with rb = 32 and cb = 3, l is 32 or 64 and m is 3,
        // 6 or 9.
        l = rb * pick(1, 2);
        m = cb * pick(1, 3);
      } else if (const auto* a = std::get_if<ElementOrder::Amp>(&order.value)) {
        switch (a->order) {
          case AmpOrder::Left:
          case AmpOrder::TransposedLeft: m = g * pick(1, 2); break;
          case AmpOrder::TransposedRight:
            l = g * pick(1, 2);
            m = 16 * pick(1, 2);
            break;
          case AmpOrder::Output:
          case AmpOrder::TransposedOutput: m = 16 * pick(1, 2); break;
        }
      }
      // This comes last because it overrides the sizes chosen for the order. 64 and 128 are
      // multiples of the group sizes possible above, at most 64 for F8 block rows, so the order
      // still fits.
      if (panels) {
        l = 64 * pick(1, 2);
        m = 64 * pick(1, 2);
      }
      s.d[p] = l;
      s.d[q] = m;
    }
    s.format = format(precision, order);
    for (std::size_t i = 0; i < rank; ++i) {
      const std::uint32_t start = pick(0, 20);
      // The physical end always matches the size in d, while the logical end may fall anywhere
      // from start on, so padding ranges from none to the whole axis. Start 7 and size 4 give a
      // logical end between 7 and 11.
      s.extents.push_back(ShardExtent{static_cast<std::uint16_t>(i), start, start + pick(0, s.d[i]), start + s.d[i]});
    }
    return s;
  }

  // Physical sizes of a view: anything inside the shard, or for panels one
  // index of every leading axis and 32 or 64 on the matrix axes.
  Dims random_sizes(const Shard& s, bool panels) {
    Dims sizes;
    const std::size_t n = s.d.size();
    for (std::size_t i = 0; i < n; ++i) {
      if (!panels) {
        // About one axis in seven is taken whole. Otherwise the lower bound is 1, or 0 in about
        // one draw of thirteen, so empty views also occur without dominating the cases.
        sizes.push_back(pick(0, 6) == 0 ? s.d[i] : pick(pick(0, 12) == 0 ? 0 : 1, s.d[i]));
      } else {
        sizes.push_back(i + 2 < n ? 1 : 32 * pick(1, 2));
      }
    }
    return sizes;
  }

  // A view of the given sizes at a random place (panel-aligned for panels).
  Extents place(const Shard& s, const Dims& sizes, bool panels) {
    Extents view;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      const bool matrix_axis = i + 2 >= sizes.size();
      // Sizes must fit the shard or this unsigned difference wraps, which is why fits is asked
      // before a view is placed in a second shard.
      std::uint32_t b = pick(0, s.d[i] - sizes[i]);
      // Panel views start on multiples of 32 within the shard: side 128 and size 64 allow 0, 32 or
      // 64.
      if (panels && matrix_axis) b = 32 * pick(0, (s.d[i] - sizes[i]) / 32);
      const std::uint32_t base = s.extents[i].start;
      view.push_back(ShardExtent{static_cast<std::uint16_t>(i), base + b, base + b + pick(0, sizes[i]),
                                 base + b + sizes[i]});
    }
    return view;
  }

  bool fits(const Shard& s, const Dims& sizes) {
    if (s.d.size() != sizes.size()) return false;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      if (sizes[i] > s.d[i]) return false;
    }
    return true;
  }
};

// The cache's copy list is compared with a reference that walks both views byte by byte in the
// same copy order. The views share physical sizes and precision, and may differ in element order,
// position and logical ends.
TEST_F(CopyListOracle, CopiesMoveTheBytePairsOfTheLockstepWalk) {
  ExpansionCache cache;
  int strided = 0, checked = 0;
  for (const Precision& precision : {f8(1), f16(), f32()}) {
    for (const ElementOrder& order : every_order()) {
      for (int round = 0; round < 12; ++round) {
        for (const CopyOrder copy_order : {CopyOrder::Semantic, CopyOrder::Physical, CopyOrder::Panels}) {
          const bool panels = copy_order == CopyOrder::Panels;
          const Shard from = random_shard(precision, order, panels);
          const Dims sizes = random_sizes(from, panels);
          std::vector<lg::BlockValue> values{shard(0, 0, from.format, from.extents)};
          const Extents source = place(from, sizes, panels);
          Extents destination = place(from, sizes, panels);
          std::uint32_t target = 0;
          // Three cases in four try for a second shard. Up to 40 random shards are drawn until one
          // can hold the view; if none does, the case stays a copy within shard 0, for which a
          // destination has already been placed.
          if (pick(0, 3) != 0) {
            for (int attempt = 0; attempt < 40; ++attempt) {
              const Shard to = random_shard(precision, pick_of(every_order()), panels);
              if (!fits(to, sizes)) continue;
              values.push_back(shard(1, 0, to.format, to.extents));
              destination = place(to, sizes, panels);
              target = 1;
              break;
            }
          }
          const lg::ShardView from_view = view_of(0, source);
          const lg::ShardView to_view = view_of(target, destination);
          const std::string what = zur_common::debug_string(values) + " " + zur_common::debug_string(source) +
                                   " -> " + zur_common::debug_string(destination) + " " +
                                   zur_common::debug_string(copy_order);

          auto walk_from = view_byte_traversal(values[0], from_view, copy_order);
          auto walk_to = view_byte_traversal(values[target], to_view, copy_order);
          auto copies = cache.copy(values, from_view, to_view, copy_order);
          // A view that cannot be walked must make the copy fail with the same storage error, and
          // the source's error wins when both fail.
          if (!walk_from || !walk_to) {
            const auto error = !walk_from ? walk_from.error() : walk_to.error();
            ASSERT_FALSE(copies) << what;
            EXPECT_EQ(copies.error(), (ExpansionError{ExpansionError::Storage{error}})) << what;
            continue;
          }
          ASSERT_TRUE(copies) << what << " " << copies.error().message();
          BytePairs walked;
          ASSERT_TRUE(zur_codegen::low::copy::for_each_copy_span(
              walk_from->spans(), walk_to->spans(), [&](std::uint32_t s, std::uint32_t d, std::uint32_t n) {
                for (std::uint32_t k = 0; k < n; ++k) walked.emplace_back(s + k, d + k);
              }));
          BytePairs moved = moved_pairs(*copies);
          // Between two shards the order of the moves has no effect on the result, so both lists
          // are sorted and the cache may merge or reorder copies. Within one shard the ranges may
          // overlap, and then a different order could read bytes already overwritten, so the lists
          // must match as they are.
          if (target != 0) {
            std::sort(walked.begin(), walked.end());
            std::sort(moved.begin(), moved.end());
          }
          ASSERT_EQ(moved, walked) << what;
          for (const auto& copy : **copies) strided += std::holds_alternative<CopyPattern::Strided>(copy.pattern.value);
          ++checked;
        }
      }
    }
  }
  // The random views reach regular rows, irregular walks and panels.
  EXPECT_GT(strided, 20);
  // This bound keeps the test from passing without testing: of 3 x 8 x 12 x 3 = 864 cases, more
  // than 600 must reach the comparison rather than the error branch.
  EXPECT_GT(checked, 600);
}

TEST(CopyList, RegularRowsBecomeOneCopyUnlessShortLargeAndDoublewordAligned) {
  // A row-major F8 shard of 8 x 256 bytes, copied column block by column
  // block into a contiguous row-major shard.
  struct Case {
    std::uint32_t rows, columns, column;
    std::vector<CopyOperation<std::monostate>> expected;
  };
  const auto contiguous = [](std::uint32_t from, std::uint32_t to, std::uint32_t bytes) {
    // The shard fields are left empty, as cached lists carry offsets only and are shared between
    // shards.
    return CopyOperation<std::monostate>{{}, from, {}, to, bytes, CopyPattern{CopyPattern::Contiguous{}}};
  };
  const auto strided = [](std::uint32_t from, std::uint32_t rows, std::uint32_t row, std::uint32_t stride) {
    return CopyOperation<std::monostate>{
        {}, from, {}, 0, rows * row, CopyPattern{CopyPattern::Strided{rows, row, stride, row}}};
  };
  // A source row is 256 bytes. The fourth case moves 5 x 124 = 620 bytes, more than the 512 of the
  // second, yet stays one copy because offset 4 is no multiple of 8. In the last case rows are as
  // long as the stride, so 3 x 256 bytes join into one block.
  const std::vector<Case> cases{
      // Eight rows of 64 bytes: one strided copy.
      {8, 64, 0, {strided(0, 8, 64, 256)}},
      // Four rows of 128 bytes, doubleword aligned: 512 bytes, still one copy.
      {4, 128, 128, {strided(128, 4, 128, 256)}},
      // Five rows of 128 bytes: short and large, so one copy per row.
      {5, 128, 0, {contiguous(0, 0, 128), contiguous(256, 128, 128), contiguous(512, 256, 128),
                   contiguous(768, 384, 128), contiguous(1024, 512, 128)}},
      // The same rows off a doubleword boundary: one copy.
      {5, 124, 4, {strided(4, 5, 124, 256)}},
      // Whole rows: one contiguous block.
      {3, 256, 0, {contiguous(0, 0, 768)}},
  };
  for (const Case& c : cases) {
    const std::vector<lg::BlockValue> values{
        shard(0, 0, format(f8(), row_major()), box({{0, 8}, {0, 256}})),
        shard(1, 0, format(f8(), row_major()), box({{0, c.rows}, {0, c.columns}}))};
    ExpansionCache cache;
    auto copies = cache.copy(values, view_of(0, box({{0, c.rows}, {c.column, c.column + c.columns}})),
                             view_of(1, values[1].extents), CopyOrder::Semantic);
    ASSERT_TRUE(copies);
    EXPECT_EQ(**copies, c.expected) << c.rows << " x " << c.columns;
  }
}

// ------------------------------------------------------------------ plans

class CachePlans : public ::testing::Test {
 protected:
  std::vector<lg::BlockValue> values;
  ExpansionCache cache;

  // The id is the position in values, and whole relies on that. Views hold ids rather than
  // pointers, so later additions that move the vector's elements do not affect them.
  lg::BlockValueId add(const TensorFormat& format, Extents extents) {
    const auto index = static_cast<std::uint32_t>(values.size());
    values.push_back(shard(index, 0, format, std::move(extents)));
    return lg::BlockValueId{index};
  }
  lg::ShardView whole(lg::BlockValueId id) const { return view_of(id.index, values[id.index].extents); }

  // A failure is recorded and an empty plan returned so the test can go on. An empty plan is also
  // a valid answer for a direct copy without clears, so the recorded failure is what tells the two
  // apart.
  CopyPlan plan(const std::vector<ViewPair>& pairs, lg::BlockValueId destination, bool covers_padding = false) {
    auto planned = cache.plan(values, pairs, destination, covers_padding);
    EXPECT_TRUE(planned) << planned.error().message();
    return planned ? **planned : CopyPlan{};
  }

  static Layout staging_layout() { return format(f16(), row_major()).layout; }
};

// With no source the clears span the physical size: 3 x 5 F16 elements are 30 bytes, and the F8
// shard has 3 physical rows of 32 although only two are logical, 96 bytes.
TEST_F(CachePlans, NoPairsClearTheWholeDestination) {
  const auto d = add(format(f16(), row_major()), box({{0, 3}, {0, 5}}));
  EXPECT_EQ(plan({}, d), (CopyPlan{{{0, 30}}, std::nullopt}));
  const auto e = add(format(f8(), amp(AmpOrder::Left)), {{0, 0, 2, 3}, {1, 0, 32, 32}});
  EXPECT_EQ(plan({}, e), (CopyPlan{{{0, 96}}, std::nullopt}));
}

TEST_F(CachePlans, AlignedSourcesInTheDestinationsOrderCopyDirectly) {
  // Two column groups of AMP-left rows: 32 fragments would cost more than
  // packing, but sources in the destination's order are not priced.
  const auto d = add(format(f16(), amp(AmpOrder::Left)), {{0, 0, 15, 16}, {1, 0, 32, 32}});
  const auto s = add(format(f16(), amp(AmpOrder::Left)), box({{0, 16}, {0, 32}}));
  // Each column group stores 16 elements, 32 bytes, for all 16 rows, so a group takes 512 bytes.
  // Row 15 is the padding row and lies at 15 x 32 = 480 in the first group and 512 + 480 = 992 in
  // the second.
  const auto clear_padding = CopyPlan{{{480, 32}, {992, 32}}, std::nullopt};
  EXPECT_EQ(plan({{view_of(s.index, box({{0, 15}, {0, 32}})), view_of(d.index, box({{0, 15}, {0, 32}}))}}, d),
            clear_padding);
  // Unaligned sources in the destination's order are staged.
  const auto r = add(format(f8(), row_major()), box({{0, 2}, {0, 6}}));
  const auto t = add(format(f8(), row_major()), box({{0, 2}, {0, 6}}));
  // The rows are 3 bytes long at offsets 0 and 6, so they do not line up with words. Columns 3 to
  // 5 stay unwritten, and the clear covers all 12 bytes of the destination.
  const CopyPlan staged = plan({{view_of(t.index, box({{0, 2}, {0, 3}})), view_of(r.index, box({{0, 2}, {0, 3}}))}}, r);
  ASSERT_TRUE(staged.staging);
  EXPECT_EQ(staged.staging->kernel, std::nullopt);
  EXPECT_EQ(staged.clears, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0, 12}}));
}

TEST_F(CachePlans, F16AmpLeftFromRowMajorIsRearrangedFromStaging) {
  // Padded rows and a second column group: fragments cost more than packing.
  const auto d = add(format(f16(), amp(AmpOrder::Left)), {{0, 0, 15, 16}, {1, 0, 32, 32}});
  const auto s = add(format(f16(), row_major()), box({{0, 15}, {0, 32}}));
  const CopyPlan planned = plan({{whole(s), view_of(d.index, box({{0, 15}, {0, 32}}))}}, d);
  const TensorFormat staging_format = format(f16(), row_major());
  // Staging keeps the destination's shape but drops its padding, 15 rows instead of 16 physical
  // ones. The kernel then rearranges from the staging layout into the destination, and the plan
  // lists no clears for the padding row.
  const CopyStaging expected{TensorType{values[d.index].tensor_type.shape, staging_format},
                             {{0, 0, 15, 15}, {1, 0, 32, 32}},
                             zur_codegen::mid::op::TileKernelSpec{zur_codegen::mid::op::TileKernelSpec::Rearrange{
                                 staging_format.layout, values[d.index].tensor_type.format.layout}}};
  EXPECT_EQ(planned, (CopyPlan{{}, expected}));
  // The staging layout: one tile, no tiled axes, standard memory.
  EXPECT_EQ(expected.tensor_type.format.layout.tiling, (TensorTiling{1, 1, {}}));
}

// In these cases a staged plan has either a rearrange kernel and no clears, or no kernel and
// clears for what the pair leaves unwritten. Left has a kernel for F16 in the test above, but not
// for F32 or F8 here.
TEST_F(CachePlans, OnlySomeOrdersHaveARearrangeKernel) {
  struct Case {
    TensorFormat destination;
    Dims dims;
    bool kernel;
  };
  const std::vector<Case> cases{
      {format(f16(), amp(AmpOrder::TransposedRight)), {32, 32}, true},
      {format(f16(), block_major(16, 16)), {32, 32}, true},
      {format(f16(), transposed_block_major(16, 16)), {32, 32}, false},
      {format(f16(), amp(AmpOrder::TransposedLeft)), {32, 32}, false},
      {format(f32(), amp(AmpOrder::Left)), {32, 32}, false},
      {format(f8(), amp(AmpOrder::Left)), {32, 64}, false},
  };
  for (const Case& c : cases) {
    const auto d = add(c.destination, box({{0, c.dims[0]}, {0, c.dims[1]}}));
    // Rows 1.. from columns 1.. of a wider row-major shard, unaligned except
    // for F32: the first destination row stays unwritten.
    const auto s = add(format(c.destination.precision, row_major()), box({{0, c.dims[0]}, {0, c.dims[1] + 1}}));
    const CopyPlan planned = plan({{view_of(s.index, box({{1, c.dims[0]}, {1, c.dims[1] + 1}})),
                                    view_of(d.index, box({{1, c.dims[0]}, {0, c.dims[1]}}))}},
                                  d);
    const std::string what = zur_common::debug_string(c.destination) + " " + zur_common::debug_string(planned);
    ASSERT_TRUE(planned.staging) << what;
    EXPECT_EQ(planned.staging->kernel.has_value(), c.kernel) << what;
    EXPECT_EQ(planned.clears.empty(), c.kernel) << what;
  }
}

// For five slices the direct price is 5 x 160 + 88 + 11 = 899, below 1,059. For six it is 960 + 99
// = 1,059, equal to packing, and a tie goes to staging.
TEST_F(CachePlans, OtherPlansCopyDirectlyOnlyWhenFragmentsCostStrictlyLessThanPacking) {
  // An F32 AMP-left shard of 131 x 8 elements, its last row padding: packing
  // costs 1,048 + 11; k row slices cost 160 k plus clearing ceil(4,192 / 48) + 11.
  const auto d = add(format(f32(), amp(AmpOrder::Left)), {{0, 0, 130, 131}, {1, 0, 8, 8}});
  const auto s = add(format(f32(), row_major()), box({{0, 131}, {0, 8}}));
  const auto slices = [&](std::vector<std::uint32_t> cuts) {
    std::vector<ViewPair> pairs;
    for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
      // Only the last slice reaches row 131, and its logical end is held at 130. The padding row
      // is inside the view's physical extent but counts as not written, so its 32 bytes at 130 x
      // 32 = 4160 are cleared.
      pairs.emplace_back(view_of(s.index, box({{cuts[i], cuts[i + 1]}, {0, 8}})),
                         view_of(d.index, {{0, cuts[i], std::min(cuts[i + 1], 130u), cuts[i + 1]}, {1, 0, 8, 8}}));
    }
    return pairs;
  };
  const CopyPlan five = plan(slices({0, 27, 54, 81, 108, 131}), d);
  EXPECT_EQ(five, (CopyPlan{{{4160, 32}}, std::nullopt}));
  const CopyPlan six = plan(slices({0, 22, 44, 66, 88, 110, 131}), d);
  ASSERT_TRUE(six.staging);
  EXPECT_EQ(six.staging->kernel, std::nullopt);
  EXPECT_EQ(six.clears, five.clears);

  // A fragment holds at most 16,592 bytes. An unpadded F32 AMP-left shard of
  // 600 x 8 elements packs for 4,811: single rows, then one slice of 571 or
  // 572 rows (18,272 bytes or more, two fragments), make 31 fragments (4,960,
  // staged) or 30 (4,800, direct).
  const auto big = add(format(f32(), amp(AmpOrder::Left)), box({{0, 600}, {0, 8}}));
  const auto big_source = add(format(f32(), row_major()), box({{0, 600}, {0, 8}}));
  const auto singles_then_rest = [&](std::uint32_t singles) {
    std::vector<ViewPair> pairs;
    // The loop runs singles + 1 times: the extra round takes the remaining rows as one slice. With
    // 29 singles that is rows 29 to 600, 571 x 32 = 18,272 bytes, which counts as two fragments
    // and brings the total to 31.
    for (std::uint32_t row = 0; row <= singles; ++row) {
      const std::uint32_t end = row == singles ? 600 : row + 1;
      pairs.emplace_back(view_of(big_source.index, box({{row, end}, {0, 8}})),
                         view_of(big.index, box({{row, end}, {0, 8}})));
    }
    return pairs;
  };
  const CopyPlan thirty_one = plan(singles_then_rest(29), big);
  ASSERT_TRUE(thirty_one.staging);
  EXPECT_TRUE(thirty_one.clears.empty());
  EXPECT_EQ(plan(singles_then_rest(28), big), CopyPlan{});

  // A row-major destination packs for nothing: always staged.
  const auto r = add(format(f16(), row_major()), box({{0, 16}, {0, 16}}));
  const auto a = add(format(f16(), amp(AmpOrder::Left)), box({{0, 16}, {0, 16}}));
  const CopyPlan row_major_plan = plan({{whole(a), whole(r)}}, r);
  ASSERT_TRUE(row_major_plan.staging);
  EXPECT_TRUE(row_major_plan.clears.empty());
  // One cheap fragment into an AMP-left shard beats packing 256 elements.
  EXPECT_EQ(plan({{whole(r), whole(a)}}, a), CopyPlan{});
}

TEST_F(CachePlans, PaddedPlansClearOnlyWhatNoSourceWrites) {
  const auto d = add(format(f16(), row_major()), {{0, 0, 4, 4}, {1, 0, 6, 8}});
  const auto s = add(format(f16(), row_major()), {{0, 0, 4, 4}, {1, 0, 6, 8}});
  const Extents top = {{0, 0, 2, 2}, {1, 0, 6, 8}};
  // A destination row is 8 x 2 = 16 bytes, padding columns included. The pair covers rows 0 and 1
  // to their physical end, so only bytes 32 to 63 are left to clear.
  EXPECT_EQ(plan({{view_of(s.index, top), view_of(d.index, top)}}, d, true), (CopyPlan{{{32, 32}}, std::nullopt}));
  EXPECT_EQ(cache.plan_stats(), (CacheStats{1, 0, 1}));
}

TEST_F(CachePlans, EqualGeometryOnOtherShardsHits) {
  const auto d = add(format(f16(), amp(AmpOrder::Left)), box({{0, 16}, {0, 32}}));
  const auto s = add(format(f16(), row_major()), box({{0, 16}, {0, 32}}));
  const auto d2 = add(format(f16(), amp(AmpOrder::Left)), box({{0, 16}, {0, 32}}));
  const auto s2 = add(format(f16(), row_major()), box({{0, 16}, {0, 32}}));
  auto first = cache.plan(values, std::vector<ViewPair>{{whole(s), whole(d)}}, d, false);
  auto second = cache.plan(values, std::vector<ViewPair>{{whole(s2), whole(d2)}}, d2, false);
  ASSERT_TRUE(first && second);
  // Comparing pointers shows that the second request got the stored plan itself and not an equal
  // one computed again.
  EXPECT_EQ(first->get(), second->get());
  // Another source view is another key.
  ASSERT_TRUE(cache.plan(values, std::vector<ViewPair>{{view_of(s.index, box({{0, 8}, {0, 32}})),
                                                        view_of(d.index, box({{0, 8}, {0, 32}}))}},
                         d, false));
  EXPECT_EQ(cache.plan_stats(), (CacheStats{2, 1, 2}));
}

TEST_F(CachePlans, StorageFailuresAreReturnedAndStoreNothing) {
  const auto d = add(format(f16(), amp(AmpOrder::Left)), box({{0, 16}, {0, 32}}));
  const auto s = add(format(f16(), row_major()), box({{0, 16}, {0, 32}}));
  // The destination view leaves its shard.
  auto planned = cache.plan(values, std::vector<ViewPair>{{whole(s), view_of(d.index, box({{0, 16}, {0, 48}}))}}, d,
                            false);
  ASSERT_FALSE(planned);
  EXPECT_EQ(planned.error().message(),
            "invalid tensor storage view: view extents are not a valid subset of the shard");
  EXPECT_EQ(cache.plan_stats(), (CacheStats{0, 0, 1}));
}

// -------------------------------------------------------------- threads

TEST(CacheThreads, EightThreadsAgreeWithOneAndCountEveryRequest) {
  // Sixteen pairs of AMP-left and row-major shards of four sizes; requests
  // between shards of equal size repeat each key on several shard pairs.
  std::vector<lg::BlockValue> values;
  // Ids 2i and 2i + 1 equal the positions in values. Sizes repeat every four steps, so each of 16,
  // 32, 48 and 64 rows occurs in four shard pairs.
  for (std::uint32_t i = 0; i < 16; ++i) {
    const std::uint32_t rows = 16 * (1 + i % 4);
    values.push_back(shard(2 * i, 0, format(f16(), amp(AmpOrder::Left)), box({{0, rows}, {0, 32}})));
    values.push_back(shard(2 * i + 1, 0, format(f16(), row_major()), box({{0, rows}, {0, 32}})));
  }
  struct Request {
    lg::ShardView source, destination;
    CopyOrder order;
  };
  std::vector<Request> requests;
  for (std::uint32_t i = 0; i < 16; ++i) {
    const std::uint32_t rows = 16 * (1 + i % 4);
    for (std::uint32_t half = 0; half < 2; ++half) {
      // Halves rather than whole shards, so that physical copies do not take the shortcut around
      // the table: 48 rows give 0 to 24 and 24 to 48.
      const Extents part = box({{half * rows / 2, (half + 1) * rows / 2}, {0, 32}});
      for (const CopyOrder order : {CopyOrder::Semantic, CopyOrder::Physical}) {
        requests.push_back({view_of(2 * i, part), view_of(2 * i + 1, part), order});
      }
    }
  }
  // 4 sizes x 2 halves x 2 orders distinct copy keys, 4 sizes x 2 halves plan keys.
  const auto run = [&](ExpansionCache& cache, std::size_t rounds, std::uint32_t seed) {
    // Requests are made in a shuffled order but results are filed under the request's own index,
    // so runs with different seeds can be compared directly. Later rounds overwrite the earlier
    // result.
    std::vector<std::size_t> order(requests.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::mt19937 rng(seed);
    std::vector<std::pair<std::vector<CopyOperation<std::monostate>>, CopyPlan>> results(requests.size());
    for (std::size_t round = 0; round < rounds; ++round) {
      std::shuffle(order.begin(), order.end(), rng);
      for (const std::size_t i : order) {
        const Request& r = requests[i];
        auto copies = cache.copy(values, r.source, r.destination, r.order);
        // The plan runs the other way, from the row-major shard into the AMP-left one. The copy
        // order is no part of it, so the two requests for a half share a key.
        auto plan = cache.plan(values, std::vector<ViewPair>{{r.destination, r.source}}, r.source.shard, false);
        EXPECT_TRUE(copies && plan);
        if (copies && plan) results[i] = {**copies, **plan};
      }
    }
    return results;
  };
  ExpansionCache single;
  const auto expected = run(single, 1, 1);

  ExpansionCache shared;
  constexpr std::size_t kThreads = 8, kRounds = 20;
  // Sized before the threads start: each writes its own element, so no lock is needed as long as
  // the vector is not resized.
  std::vector<std::vector<std::pair<std::vector<CopyOperation<std::monostate>>, CopyPlan>>> seen(kThreads);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while threads run; the shards and
    // requests are shared but only read.
    threads.emplace_back([&, t] { seen[t] = run(shared, kRounds, static_cast<std::uint32_t>(100 + t)); });
  }
  // The threads must have finished before seen and the counters are read.
  for (std::thread& thread : threads) thread.join();
  for (std::size_t t = 0; t < kThreads; ++t) EXPECT_EQ(seen[t], expected) << "thread " << t;

  // 16 shard pairs x 2 halves x 2 orders are 64 requests, so this is 8 x 20 x 64 = 10,240. Only
  // the sum of hits and misses is checked; how it splits between them is left open.
  const std::uint64_t requested = kThreads * kRounds * requests.size();
  const CacheStats copies = shared.stats();
  const CacheStats plans = shared.plan_stats();
  EXPECT_EQ(copies.hits + copies.misses, requested);
  EXPECT_EQ(plans.hits + plans.misses, requested);
  EXPECT_EQ(copies.entries, 16u);
  EXPECT_EQ(plans.entries, 8u);
}

}  // namespace

}  // namespace low_expansion_cache_test
