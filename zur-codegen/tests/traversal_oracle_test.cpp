// Brute-force twins of the byte traversals: random small shards of every
// element order and precision, random views inside them, and the bytes
// enumerated element by element through each order's closed placement formula.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "storage_test_support.hpp"
#include "zur-codegen/storage/traversal/build_traversal.hpp"
#include "zur-codegen/storage/traversal/digit.hpp"
#include "zur-codegen/storage/traversal/panel_traversal.hpp"
#include "zur-codegen/storage/traversal/tree_iter.hpp"

namespace traversal_oracle_test {

namespace {

using namespace storage_test;
using zur_codegen::storage::ShardStorage;
using zur_codegen::storage::StorageError;
using namespace zur_codegen::storage::traversal;

using Spans = std::vector<ByteSpan>;
using Dims = std::vector<std::uint32_t>;

// g is the number of elements in 32 bytes and e the bytes in one, so F16 gives 16 and 2.
// random_shard keeps d[i] equal to physical_end minus start of extent i. element_position takes
// shard-relative coordinates, so the start is subtracted before it is called.
struct Shard {
  TensorFormat format;
  Extents extents;
  Dims d;  // physical sizes
  std::uint32_t g = 0;
  std::uint32_t e = 0;
};

// The zero block sizes are placeholders that random_shard replaces before it builds the format, so
// the block-major entries are not usable without it.
std::vector<ElementOrder> every_order() {
  return {row_major(),
          block_major(0, 0),  // blocks chosen per shard
          transposed_block_major(0, 0),
          amp(AmpOrder::Left),
          amp(AmpOrder::TransposedLeft),
          amp(AmpOrder::TransposedRight),
          amp(AmpOrder::Output),
          amp(AmpOrder::TransposedOutput)};
}

std::vector<Precision> every_precision() { return {f8(2), f16(), f32()}; }

// The fixture is built anew for every test, so each test starts from the same seed and its draws
// do not depend on which other tests ran. Adding, removing or reordering a pick shifts the later
// cases of that test. The distribution's algorithm is left to the standard library, so another
// library may draw other cases.
class Oracle : public ::testing::Test {
 protected:
  std::mt19937 rng{20240611};

  std::uint32_t pick(std::uint32_t lo, std::uint32_t hi) {
    return std::uniform_int_distribution<std::uint32_t>(lo, hi)(rng);
  }
  template <class T>
  T pick_of(const std::vector<T>& options) {
    // options must not be empty, or size() - 1 wraps around and the index runs past the end.
    return options[pick(0, static_cast<std::uint32_t>(options.size() - 1))];
  }

  // A shard whose sizes fit its order; `panel_unit` > 0 makes both matrix
  // sizes multiples of it (and block sizes panel-friendly).
  Shard random_shard(const Precision& precision, ElementOrder order, std::uint32_t panel_unit = 0) {
    Shard s;
    s.g = 32 / precision.element_size();
    s.e = precision.element_size();
    const bool matrix = !std::holds_alternative<ElementOrder::RowMajor>(order.value);
    // Matrix orders and panel runs need two matrix axes, with at most one axis in front. Only
    // plain row-major shards can have rank 1 or rank 0, which is a single element.
    const std::size_t rank = matrix || panel_unit ? pick(2, 3) : pick(0, 3);
    s.d.assign(rank, 0);
    for (auto& x : s.d) x = pick(1, 3);
    if (!matrix && rank > 0) {
      for (auto& x : s.d) x = pick(1, 9);
    }
    if (!matrix && panel_unit) {
      s.d[rank - 2] = panel_unit * pick(1, 2);
      s.d[rank - 1] = panel_unit * pick(1, 2);
    }
    if (matrix) {
      const bool transposed = is_transposed(order);
      // p is the axis that receives l and q the one that receives m. Transposed orders swap the
      // last two axes, so the size rules below are written once for both forms.
      const std::size_t p = transposed ? rank - 1 : rank - 2;
      const std::size_t q = transposed ? rank - 2 : rank - 1;
      std::uint32_t l = pick(1, 6);
      std::uint32_t m = pick(1, 3);
      if (auto* block = std::get_if<ElementOrder::BlockMajor>(&order.value)) {
        // Block rows must be whole groups of g. order was passed by value, so the sizes filled in
        // here reach the format below but leave the caller's list unchanged.
        const std::uint16_t rb = static_cast<std::uint16_t>(s.g * pick(1, 2));
        const std::uint16_t cb =
            panel_unit ? pick_of<std::uint16_t>({8, 16, 32}) : pick_of<std::uint16_t>({1, 2, 3, 8, 16});
        if (std::holds_alternative<BlockMajorOrder::Matrix>(block->order.value)) {
          block->order.value = BlockMajorOrder::Matrix{rb, cb};
        } else {
          block->order.value = BlockMajorOrder::TransposedMatrix{rb, cb};
        }
        l = rb * pick(1, 2);
        m = cb * pick(1, 3);
      } else {
        switch (std::get<ElementOrder::Amp>(order.value).order) {
          case AmpOrder::Left:
          case AmpOrder::TransposedLeft: m = s.g * pick(1, 2); break;
          case AmpOrder::TransposedRight:
            l = s.g * pick(1, 2);
            m = 16 * pick(1, 2);
            break;
          case AmpOrder::Output:
          case AmpOrder::TransposedOutput: m = 16 * pick(1, 2); break;
        }
      }
      // This has to come after the order's own sizes, which it overrides. With a unit of 64 the
      // result still fits them: g is 8, 16 or 32, block rows are g or 2g, block columns are 8, 16
      // or 32, and each of these divides 64.
      if (panel_unit) {
        l = panel_unit * pick(1, 2);
        m = panel_unit * pick(1, 2);
      }
      s.d[p] = l;
      s.d[q] = m;
    }
    s.format = format(precision, order);
    for (std::size_t i = 0; i < rank; ++i) {
      // A start other than 0 exposes code that forgets to make coordinates shard-relative. The
      // third extent value can fall anywhere in the extent, since the expected bytes depend on
      // start and physical_end alone.
      const std::uint32_t start = pick(0, 20);
      s.extents.push_back(ShardExtent{static_cast<std::uint16_t>(i), start, start + pick(0, s.d[i]), start + s.d[i]});
    }
    return s;
  }

  // A view inside the shard; `sizes` fixes its physical sizes when given.
  Extents random_view(const Shard& s, const std::optional<Dims>& sizes = std::nullopt) {
    Extents view;
    for (std::size_t i = 0; i < s.d.size(); ++i) {
      std::uint32_t b = 0;
      std::uint32_t c = 0;
      // A given size must not exceed the shard's, or the subtraction wraps. Without sizes, about
      // one axis in ten is made empty; otherwise b stops at the last index so that c can lie at
      // least one past it.
      if (sizes) {
        b = pick(0, s.d[i] - (*sizes)[i]);
        c = b + (*sizes)[i];
      } else if (pick(0, 9) == 0) {
        b = c = pick(0, s.d[i]);
      } else {
        b = pick(0, s.d[i] - 1);
        c = pick(b + 1, s.d[i]);
      }
      const std::uint32_t base = s.extents[i].start;
      view.push_back(ShardExtent{static_cast<std::uint16_t>(i), base + b, base + pick(b, c), base + c});
    }
    return view;
  }

  static std::string describe(const Shard& s, const Extents& view) {
    return zur_common::debug_string(s.format.precision) + " " + zur_common::debug_string(s.format.layout.order) +
           " shard " + zur_common::debug_string(s.extents) + " view " + zur_common::debug_string(view);
  }
};

// The bytes of one element at shard-relative coordinates `x`.
void append_element(const Shard& s, const Dims& x, std::vector<std::uint32_t>& bytes) {
  const std::uint64_t at = element_position(s.format.layout.order, s.g, s.d, x) * s.e;
  for (std::uint32_t k = 0; k < s.e; ++k) bytes.push_back(static_cast<std::uint32_t>(at + k));
}

// Calls f with every coordinate of the box [lo, hi) in row-major order.
template <class F>
void for_each_coordinate(const Dims& lo, const Dims& hi, F&& f) {
  // The loop below calls f before it tests any bound, so an empty axis has to be caught here.
  for (std::size_t i = 0; i < lo.size(); ++i) {
    if (lo[i] >= hi[i]) return;
  }
  Dims x = lo;
  while (true) {
    f(x);
    // Counts up like an odometer: the last axis advances first, and an axis that reaches its end
    // goes back to lo and carries into the one before it. After (0, 1) in a 2 x 2 box comes (1,
    // 0); when axis 0 itself runs out, the walk is done.
    std::size_t i = x.size();
    while (i > 0) {
      --i;
      if (++x[i] < hi[i]) break;
      x[i] = lo[i];
      if (i == 0) return;
    }
    // A box without axes has one coordinate, the empty one. The carry loop does not run for it, so
    // without this return f would be called for ever.
    if (x.empty()) return;
  }
}

// The bytes come in the view's logical row-major order, so their offsets may jump back and forth;
// callers sort them when they want the physical order.
std::vector<std::uint32_t> logical_bytes(const Shard& s, const Extents& view) {
  Dims lo, hi;
  for (std::size_t i = 0; i < view.size(); ++i) {
    lo.push_back(view[i].start - s.extents[i].start);
    hi.push_back(view[i].physical_end - s.extents[i].start);
  }
  std::vector<std::uint32_t> bytes;
  for_each_coordinate(lo, hi, [&](const Dims& x) { append_element(s, x, bytes); });
  return bytes;
}

// spans must not be empty, because first and last are read from its ends.
Summary brute_summary(const Spans& spans, std::uint32_t piece) {
  Summary out;
  for (const ByteSpan& span : spans) {
    // A span counts at shift k if its shifted offset or its length is not a multiple of 4. Offset
    // 20 with length 8 counts for k = 1, 2 and 3, while a length of 6 counts for all four shifts.
    for (std::uint32_t k = 0; k < 4; ++k) out.misaligned[k] += ((span.offset + k) % 4 != 0 || span.length % 4 != 0);
    out.pieces += (span.length + piece - 1) / piece;
  }
  out.first = spans.front();
  out.last = spans.back();
  out.spans = spans.size();
  return out;
}

// A copy breaks wherever either side starts a new span, so the running totals of both lists go
// into one set and each gap between neighbours is a fragment. Source lengths 4, 4 and destination
// lengths 6, 2 give cuts 0, 4, 6, 8 and fragments of 4, 2 and 2 bytes, which is 3 pieces of at
// most 4. The set drops cuts both sides share, and the initial 0 keeps std::next valid when there
// are no spans.
std::uint64_t brute_fragments(const Spans& source, const Spans& destination, std::uint32_t piece) {
  std::set<std::uint64_t> cuts{0};
  std::uint64_t total = 0;
  for (const ByteSpan& span : source) cuts.insert(total += span.length);
  total = 0;
  for (const ByteSpan& span : destination) cuts.insert(total += span.length);
  std::uint64_t pieces = 0;
  for (auto it = std::next(cuts.begin()); it != cuts.end(); ++it) pieces += (*it - *std::prev(it) + piece - 1) / piece;
  return pieces;
}

void expect_queries_match(const ByteTraversal& t, const Spans& expected, std::uint64_t bytes, const std::string& what) {
  EXPECT_EQ(t.byte_len(), bytes) << what;
  for (std::uint32_t piece : {1u, 3u, 4u, 64u}) {
    if (expected.empty()) {
      EXPECT_EQ(t.summary(piece), std::nullopt) << what;
    } else {
      EXPECT_EQ(t.summary(piece), brute_summary(expected, piece)) << what << " piece " << piece;
    }
  }
  EXPECT_EQ(t.contiguous_span(), expected.size() == 1 ? std::optional(expected.front()) : std::nullopt) << what;
  const auto regular = t.regular_span();
  // Only a tree that is a single span must have a regular form. Other trees may decline, but a
  // form that is returned has to expand to exactly the expected spans.
  if (t.roots.size() == 1 && std::holds_alternative<Node::Span>(t.roots[0].kind)) {
    EXPECT_TRUE(regular.has_value()) << what;
  }
  if (regular) {
    Spans runs;
    for (std::uint32_t r = 0; r < regular->count; ++r)
      runs.push_back({regular->start + r * regular->stride, regular->length});
    EXPECT_EQ(runs, expected) << what << " regular form " << zur_common::debug_string(*regular);
  }
}

TEST_F(Oracle, DigitsPlaceEveryElementWhereItsOrderSays) {
  for (const Precision& precision : every_precision()) {
    for (const ElementOrder& order : every_order()) {
      for (int round = 0; round < 10; ++round) {
        const Shard s = random_shard(precision, order);
        auto list = digits(ShardStorage{s.format, s.extents});
        ASSERT_TRUE(list) << describe(s, {}) << " " << list.error().message();
        // Walk every digit value combination.
        Dims counts;
        for (const Digit& d : *list) counts.push_back(d.count);
        std::set<std::uint64_t> offsets;
        // Each digit adds its value times stride to the offset and its value times step to its
        // axis. With F16 in 32 x 16 blocks on a 64 x 32 shard, values (1, 0, 1, 0, 3) mean row 32
        // + 16 + 3 = 51 and byte 2048 + 512 + 6 = 2566. An ASSERT in the lambda ends only that
        // call, so the walk goes on.
        for_each_coordinate(Dims(counts.size(), 0), counts, [&](const Dims& v) {
          std::uint64_t offset = 0;
          Dims x(s.d.size(), 0);
          for (std::size_t k = 0; k < v.size(); ++k) {
            offset += static_cast<std::uint64_t>(v[k]) * (*list)[k].stride;
            x[(*list)[k].axis] += v[k] * (*list)[k].step;
          }
          for (std::size_t i = 0; i < x.size(); ++i) ASSERT_LT(x[i], s.d[i]) << describe(s, {});
          ASSERT_EQ(offset, element_position(s.format.layout.order, s.g, s.d, x) * s.e) << describe(s, {});
          offsets.insert(offset);
        });
        const std::uint64_t elements = std::accumulate(s.d.begin(), s.d.end(), std::uint64_t{1}, std::multiplies<>());
        // The offsets were matched to element places above, so as many distinct offsets as
        // elements means that no element is missed.
        EXPECT_EQ(offsets.size(), elements) << describe(s, {});
      }
    }
  }
}

TEST_F(Oracle, SemanticAndPhysicalSpansMatchTheEnumeration) {
  for (const Precision& precision : every_precision()) {
    for (const ElementOrder& order : every_order()) {
      for (int round = 0; round < 25; ++round) {
        const Shard s = random_shard(precision, order);
        const Extents view = random_view(s);
        const std::string what = describe(s, view);
        const ShardStorage storage{s.format, s.extents};

        std::vector<std::uint32_t> bytes = logical_bytes(s, view);
        auto semantic = byte_traversal(storage, view, false);
        ASSERT_TRUE(semantic) << what << " " << semantic.error().message();
        // These spans must be built before the sort below, which reorders bytes in place for the
        // physical case.
        const Spans semantic_spans = merge_bytes(bytes);
        EXPECT_EQ(collect(semantic->spans()), semantic_spans) << what;
        expect_queries_match(*semantic, semantic_spans, bytes.size(), what + " semantic");

        std::sort(bytes.begin(), bytes.end());
        auto physical = byte_traversal(storage, view, true);
        ASSERT_TRUE(physical) << what << " " << physical.error().message();
        const Spans physical_spans = merge_bytes(bytes);
        EXPECT_EQ(collect(physical->spans()), physical_spans) << what;
        expect_queries_match(*physical, physical_spans, bytes.size(), what + " physical");
        // Each physical root ascends on its own.
        for (const Node& root : physical->roots) {
          const Spans own = collect(TreeIter(root));
          EXPECT_TRUE(std::is_sorted(own.begin(), own.end(), [](const ByteSpan& a, const ByteSpan& b) {
            return a.offset < b.offset;
          })) << what;
        }
      }
    }
  }
}

TEST_F(Oracle, PanelSpansMatchAPanelByPanelEnumeration) {
  for (const Precision& precision : every_precision()) {
    for (const ElementOrder& order : every_order()) {
      for (int round = 0; round < 12; ++round) {
        const Shard s = random_shard(precision, order, 64);
        const std::size_t n = s.d.size();
        const auto [pr, pc] = panel_shape(s.format.precision, s.format.layout.order);
        // A view of whole panels of one matrix.
        Extents view;
        for (std::size_t i = 0; i < n; ++i) {
          std::uint32_t b = 0;
          std::uint32_t c = 0;
          if (i + 2 < n) {
            b = pick(0, s.d[i] - 1);
            c = b + 1;
          } else {
            const std::uint32_t unit = i == n - 2 ? pr : pc;
            // b is the start of some panel and c the end of that panel or a later one. With unit
            // 16 and size 64, b = 32 leaves 48 or 64 for c.
            b = unit * pick(0, s.d[i] / unit - 1);
            c = unit * pick(b / unit + 1, s.d[i] / unit);
          }
          const std::uint32_t base = s.extents[i].start;
          view.push_back(ShardExtent{static_cast<std::uint16_t>(i), base + b, base + b, base + c});
        }
        const std::string what = describe(s, view);
        auto t = panel_byte_traversal(ShardStorage{s.format, s.extents}, view);
        ASSERT_TRUE(t) << what << " " << t.error().message();

        std::vector<std::uint32_t> bytes;
        Dims lo, hi;
        for (std::size_t i = 0; i < n; ++i) {
          lo.push_back(view[i].start - s.extents[i].start);
          hi.push_back(view[i].physical_end - s.extents[i].start);
        }
        for (std::uint32_t row = lo[n - 2]; row < hi[n - 2]; row += pr) {
          for (std::uint32_t column = lo[n - 1]; column < hi[n - 1]; column += pc) {
            Dims panel_lo = lo, panel_hi = hi;
            panel_lo[n - 2] = row;
            panel_hi[n - 2] = row + pr;
            panel_lo[n - 1] = column;
            panel_hi[n - 1] = column + pc;
            std::vector<std::uint32_t> panel;
            for_each_coordinate(panel_lo, panel_hi, [&](const Dims& x) { append_element(s, x, panel); });
            // Sorting covers one panel at a time. Inside a panel the bytes are read in storage
            // order, but the panels follow each other by row and then column, which one sort over
            // everything would destroy.
            std::sort(panel.begin(), panel.end());
            bytes.insert(bytes.end(), panel.begin(), panel.end());
          }
        }
        const Spans expected = merge_bytes(bytes);
        EXPECT_EQ(collect(t->spans()), expected) << what;
        expect_queries_match(*t, expected, bytes.size(), what + " panels");
      }
    }
  }
}

TEST_F(Oracle, CopyFragmentsMatchALockstepCount) {
  const auto orders = every_order();
  const auto precisions = every_precision();
  for (int round = 0; round < 400; ++round) {
    const Precision precision = pick_of(precisions);
    const Shard a = random_shard(precision, pick_of(orders));
    // Mostly the same precision (equal byte counts), sometimes another.
    const Precision other = pick(0, 4) == 0 ? pick_of(precisions) : precision;
    Shard b = random_shard(other, pick_of(orders));
    // Views can only be paired when both shards have the same rank. The retries are capped, and a
    // round that still has no match is skipped.
    for (int retry = 0; b.d.size() != a.d.size() && retry < 50; ++retry) b = random_shard(other, pick_of(orders));
    if (b.d.size() != a.d.size()) continue;
    Dims sizes;
    // Shard sizes are at least 1, so these run from 1 to the smaller of the two. Sharing them
    // gives both views the same number of elements, whatever their positions.
    for (std::size_t i = 0; i < a.d.size(); ++i)
      sizes.push_back(pick(std::min<std::uint32_t>(1, std::min(a.d[i], b.d[i])), std::min(a.d[i], b.d[i])));
    const Extents va = random_view(a, sizes);
    const Extents vb = random_view(b, sizes);
    const bool a_physical = pick(0, 1) == 1;
    const bool b_physical = pick(0, 1) == 1;
    auto ta = byte_traversal(ShardStorage{a.format, a.extents}, va, a_physical);
    auto tb = byte_traversal(ShardStorage{b.format, b.extents}, vb, b_physical);
    ASSERT_TRUE(ta && tb);

    std::vector<std::uint32_t> bytes_a = logical_bytes(a, va);
    std::vector<std::uint32_t> bytes_b = logical_bytes(b, vb);
    // A side is sorted only if its traversal is physical, as the fragments depend on the order in
    // which each side visits its bytes.
    if (a_physical) std::sort(bytes_a.begin(), bytes_a.end());
    if (b_physical) std::sort(bytes_b.begin(), bytes_b.end());
    const std::string what = describe(a, va) + " onto " + describe(b, vb);
    for (std::uint32_t piece : {1u, 4u, 6u, 64u}) {
      auto fragments = ByteTraversal::copy_fragments(*ta, *tb, piece);
      // Equal element counts with different element sizes give different byte counts, and the copy
      // is then refused for every piece size.
      if (bytes_a.size() != bytes_b.size()) {
        ASSERT_FALSE(fragments) << what;
        EXPECT_EQ(fragments.error(), StorageError::invalid_view()) << what;
        continue;
      }
      ASSERT_TRUE(fragments) << what << " " << fragments.error().message();
      EXPECT_EQ(*fragments, brute_fragments(merge_bytes(bytes_a), merge_bytes(bytes_b), piece))
          << what << " piece " << piece;
    }
  }
}

}  // namespace

}  // namespace traversal_oracle_test
