// Brute-force twins of the copy records: the copies built from two span
// walks, expanded byte by byte, against the lockstep walk's own byte pairs;
// and the unwritten destination bytes against the written bytes enumerated
// element by element through each element order's placement formula.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "storage_test_support.hpp"
#include "zur-codegen/low/copy/copy_operation.hpp"
#include "zur-codegen/low/copy/uncovered_copy_bytes.hpp"
#include "zur-codegen/storage/traversal/build_traversal.hpp"

namespace low_copy_oracle_test {

namespace {

using namespace storage_test;
using namespace zur_codegen::low::copy;
using zur_codegen::storage::ShardStorage;
using zur_codegen::storage::traversal::byte_traversal;

using Spans = std::vector<ByteSpan>;
using Dims = std::vector<std::uint32_t>;
using BytePairs = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
using Ranges = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
using Copy = CopyOperation<std::uint32_t>;

struct Shard {
  TensorFormat format;
  Extents extents;
  Dims d;  // physical sizes
  // Elements per 32 bytes, for instance 16 for a two-byte precision. It is handed to
  // element_position and sets the size multiples that some orders need.
  std::uint32_t g = 0;
};

// Generates the random spans, shards and views. GoogleTest builds a new fixture object for each
// test, so each one starts from the same seed and repeats its rounds exactly; adding or moving a
// pick call changes all data drawn after it.
class CopyOracle : public ::testing::Test {
 protected:
  std::mt19937 rng{7031};

  // Both ends are included, and lo must not exceed hi.
  std::uint32_t pick(std::uint32_t lo, std::uint32_t hi) {
    return std::uniform_int_distribution<std::uint32_t>(lo, hi)(rng);
  }

  // Spans with random lengths (multiples of `unit`) and gaps, ascending
  // unless `shuffled`, holding `total` bytes.
  Spans random_spans(std::uint32_t total, std::uint32_t unit, bool shuffled) {
    Spans out;
    std::uint32_t at = unit * pick(0, 4);
    while (total > 0) {
      // The last span is cut to what is left. Callers pass a total that is a multiple of the unit,
      // so the cut span is one too; a total of 0 gives no spans.
      const std::uint32_t length = std::min(total, unit * pick(1, 6));
      out.push_back(ByteSpan{at, length});
      total -= length;
      // A gap of 0 is possible and leaves two spans touching.
      at += length + unit * pick(0, 3);
    }
    if (shuffled) std::shuffle(out.begin(), out.end(), rng);
    return out;
  }

  // Equal rows at a constant stride: the walks that coalescing merges.
  Spans regular_spans(std::uint32_t rows, std::uint32_t row, std::uint32_t unit) {
    Spans out;
    // The stride is never less than the row, so rows do not overlap; when the two are equal the
    // rows form one unbroken run.
    const std::uint32_t stride = row + unit * pick(0, 3);
    const std::uint32_t start = unit * pick(0, 4);
    for (std::uint32_t r = 0; r < rows; ++r) out.push_back(ByteSpan{start + r * stride, row});
    if (pick(0, 3) == 0) std::shuffle(out.begin(), out.end(), rng);
    return out;
  }

  // A shard of a random precision and one of the row-major, block-major and
  // AMP orders, its sizes fitting the order, with random padding.
  Shard random_shard(std::optional<Precision> fixed = std::nullopt) {
    const std::vector<Precision> precisions{f8(1), f16(), f32()};
    const Precision precision = fixed ? *fixed : precisions[pick(0, 2)];
    Shard s;
    s.g = 32 / precision.element_size();
    ElementOrder order = row_major();
    // Each case draws sizes that its order can hold: the last two axes are whole blocks for
    // block-major, and the last axis is a multiple of g or of 16 for the AMP orders. Leading axes
    // stay small to keep the byte-by-byte expansion cheap.
    switch (pick(0, 3)) {
      case 0: {
        s.d.assign(pick(1, 3), 0);
        for (auto& x : s.d) x = pick(1, 9);
        break;
      }
      case 1: {
        const auto rb = static_cast<std::uint16_t>(s.g * pick(1, 2));
        const std::vector<std::uint16_t> columns{1, 2, 8, 16};
        const std::uint16_t cb = columns[pick(0, 3)];
        order = block_major(rb, cb);
        s.d.assign(pick(2, 3), 0);
        for (auto& x : s.d) x = pick(1, 3);
        // With g = 16, rb is 16 or 32, so this axis is 16, 32 or 64 long.
        s.d[s.d.size() - 2] = rb * pick(1, 2);
        s.d[s.d.size() - 1] = cb * pick(1, 3);
        break;
      }
      case 2: {
        order = amp(AmpOrder::Left);
        s.d.assign(pick(2, 3), 0);
        for (auto& x : s.d) x = pick(1, 3);
        s.d[s.d.size() - 2] = pick(1, 6);
        s.d[s.d.size() - 1] = s.g * pick(1, 2);
        break;
      }
      default: {
        order = amp(AmpOrder::Output);
        s.d.assign(pick(2, 3), 0);
        for (auto& x : s.d) x = pick(1, 3);
        s.d[s.d.size() - 2] = pick(1, 6);
        s.d[s.d.size() - 1] = 16 * pick(1, 2);
        break;
      }
    }
    s.format = format(precision, order);
    for (std::size_t i = 0; i < s.d.size(); ++i) {
      const std::uint32_t start = pick(0, 20);
      // The fields are axis, start, logical end and physical end. With start 5, size 8 and a draw
      // of 3 the axis covers 5 to 8 and is padded to 13; a draw of 0 leaves it all padding.
      s.extents.push_back(ShardExtent{static_cast<std::uint16_t>(i), start, start + pick(0, s.d[i]), start + s.d[i]});
    }
    return s;
  }

  // A view inside the shard, possibly empty, possibly padded.
  Extents random_view(const Shard& s) {
    Extents view;
    for (std::size_t i = 0; i < s.d.size(); ++i) {
      const std::uint32_t b = pick(0, s.d[i] - 1);
      // One draw in ten makes the axis physically empty. Otherwise at least one position remains,
      // and the logical end, drawn between b and c, may still leave it logically empty.
      const std::uint32_t c = pick(0, 9) == 0 ? b : pick(b + 1, s.d[i]);
      const std::uint32_t base = s.extents[i].start;
      view.push_back(ShardExtent{static_cast<std::uint16_t>(i), base + b, base + pick(b, c), base + c});
    }
    return view;
  }
};

std::string describe(const Spans& source, const Spans& destination) {
  return "source " + zur_common::debug_string(source) + " destination " + zur_common::debug_string(destination);
}

// Expands the lockstep walk into (source byte, destination byte) pairs, kept in walk order because
// check_copies compares that order for copies within one shard.
BytePairs walked_pairs(const Spans& source, const Spans& destination) {
  BytePairs pairs;
  auto walked = for_each_copy_span(source, destination, [&](std::uint32_t s, std::uint32_t d, std::uint32_t n) {
    for (std::uint32_t k = 0; k < n; ++k) pairs.emplace_back(s + k, d + k);
  });
  EXPECT_TRUE(walked);
  return pairs;
}

BytePairs copied_pairs(const std::vector<Copy>& copies) {
  BytePairs pairs;
  for (const Copy& copy : copies) {
    // A contiguous copy is treated as a single row of all its bytes, so one loop serves both
    // patterns. A strided copy with source offset 16, two rows of 4 and source stride 8 reads
    // bytes 16 to 19 and 24 to 27.
    std::uint32_t rows = 1, row = copy.bytes, source_stride = 0, destination_stride = 0;
    if (const auto* strided = std::get_if<CopyPattern::Strided>(&copy.pattern.value)) {
      rows = strided->rows;
      row = strided->row_bytes;
      source_stride = strided->source_stride;
      destination_stride = strided->destination_stride;
      EXPECT_EQ(copy.bytes, rows * row);
    }
    for (std::uint32_t r = 0; r < rows; ++r) {
      for (std::uint32_t k = 0; k < row; ++k) {
        pairs.emplace_back(copy.source_offset + r * source_stride + k,
                           copy.destination_offset + r * destination_stride + k);
      }
    }
  }
  return pairs;
}

// The copies of one span pair, within one shard and between two, move the
// walk's byte pairs; within one shard in walk order.
void check_copies(const Spans& source, const Spans& destination) {
  const BytePairs walked = walked_pairs(source, destination);
  for (const std::uint32_t destination_shard : {0u, 1u}) {
    auto copies = Copy::from_spans(source, destination, 0u, destination_shard);
    ASSERT_TRUE(copies) << describe(source, destination);
    BytePairs moved = copied_pairs(*copies);
    BytePairs expected = walked;
    // Between two shards only the set of moves counts, so both lists are sorted; duplicates
    // survive sorting, so a byte moved twice still fails. Within one shard a write can change a
    // byte that is read later, so the order itself must match.
    if (destination_shard != 0) {
      std::sort(moved.begin(), moved.end());
      std::sort(expected.begin(), expected.end());
    }
    ASSERT_EQ(moved, expected) << describe(source, destination) << " distinct shards " << destination_shard;
  }
}

TEST_F(CopyOracle, CopiesFromRandomSpansMoveTheWalksBytePairs) {
  for (int round = 0; round < 600; ++round) {
    const std::uint32_t unit = std::vector<std::uint32_t>{1, 2, 4, 8}[pick(0, 3)];
    Spans source, destination;
    if (pick(0, 1) == 0) {
      // Both lists get the same total because the walk pairs them byte for byte. A total of 0
      // tests two empty lists.
      const std::uint32_t total = unit * pick(0, 40);
      source = random_spans(total, unit, pick(0, 3) == 0);
      destination = random_spans(total, unit, pick(0, 2) == 0);
    } else {
      const std::uint32_t rows = pick(1, 12);
      const std::uint32_t row = unit * pick(1, 24);
      source = regular_spans(rows, row, unit);
      // A regular source against an irregular destination of the same rows * row bytes covers runs
      // that are regular on one side only.
      destination = pick(0, 1) == 0 ? regular_spans(rows, row, unit) : random_spans(rows * row, unit, false);
    }
    check_copies(source, destination);
  }
}

TEST_F(CopyOracle, CopiesBetweenViewsOfSmallShardsMoveTheWalksBytePairs) {
  for (int round = 0; round < 400; ++round) {
    // Views of equal sizes in shards of the same precision.
    const Shard from = random_shard();
    const Shard to = random_shard(from.format.precision);
    const Extents source_view = random_view(from);
    Extents destination_view;
    Dims sizes;
    for (const ShardExtent& e : source_view) sizes.push_back(e.physical_end - e.start);
    // The ranks and sizes of the two shards are drawn independently, so many rounds end here or at
    // the fit test below without comparing anything.
    if (to.d.size() != sizes.size()) continue;
    bool fits = true;
    for (std::size_t i = 0; i < sizes.size(); ++i) fits = fits && sizes[i] <= to.d[i];
    if (!fits) continue;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      // The start is drawn so that the view still ends inside the destination shard's physical
      // size.
      const std::uint32_t b = to.extents[i].start + pick(0, to.d[i] - sizes[i]);
      destination_view.push_back(ShardExtent{static_cast<std::uint16_t>(i), b, b + sizes[i], b + sizes[i]});
    }
    for (const bool physical : {false, true}) {
      auto source = byte_traversal(ShardStorage{from.format, from.extents}, source_view, physical);
      auto destination = byte_traversal(ShardStorage{to.format, to.extents}, destination_view, physical);
      ASSERT_TRUE(source && destination);
      check_copies(collect(source->spans()), collect(destination->spans()));
    }
  }
}

// The bytes of the elements of `view` in the shard, padding up to
// `physical_end` included when `padding`.
std::vector<bool> written_bytes(const Shard& s, std::uint32_t size, const std::vector<Extents>& views, bool padding) {
  std::vector<bool> written(size, false);
  const std::uint32_t e = s.format.precision.element_size();
  for (const Extents& view : views) {
    Dims lo, hi;
    for (std::size_t i = 0; i < view.size(); ++i) {
      // Turns value coordinates into positions within the shard, as element_position is given the
      // shard's own sizes.
      lo.push_back(view[i].start - s.extents[i].start);
      hi.push_back((padding ? view[i].physical_end : view[i].logical_end) - s.extents[i].start);
    }
    bool empty = false;
    // The loop below writes an element before it tests for the end, so a box with an empty axis
    // must be skipped here.
    for (std::size_t i = 0; i < lo.size(); ++i) empty = empty || lo[i] >= hi[i];
    if (empty) continue;
    Dims x = lo;
    while (true) {
      const std::uint64_t at = element_position(s.format.layout.order, s.g, s.d, x) * e;
      for (std::uint32_t k = 0; k < e; ++k) written.at(at + k) = true;
      std::size_t i = x.size();
      // Counts like an odometer with the last axis fastest. For lo (0, 1) and hi (2, 3) it visits
      // (0, 1), (0, 2), (1, 1), (1, 2); then the carry passes the first axis, i reaches 0 and the
      // walk ends.
      while (i > 0 && ++x[i - 1] == hi[i - 1]) {
        x[i - 1] = lo[i - 1];
        --i;
      }
      if (i == 0) break;
    }
  }
  return written;
}

// Returns (offset, length) ranges of unwritten bytes, widened to multiples of 8 but never past the
// end of the shard.
Ranges widened_gaps(const std::vector<bool>& written) {
  const auto size = static_cast<std::uint32_t>(written.size());
  Ranges out;
  for (std::uint32_t b = 0; b < size;) {
    if (written[b]) {
      ++b;
      continue;
    }
    std::uint32_t end = b;
    while (end < size && !written[end]) ++end;
    const std::uint32_t from = b / 8 * 8;
    const std::uint32_t to = std::min((end + 7) / 8 * 8, size);
    // Widened ranges that overlap or touch become one. With only bytes 5 and 9 unwritten, (0, 8)
    // comes first, then the range from 8 to 16 meets its end and the result is (0, 16).
    if (!out.empty() && out.back().first + out.back().second >= from) {
      out.back().second = to - out.back().first;
    } else {
      out.emplace_back(from, to - from);
    }
    // Scanning resumes at the end of the real gap, not of the widened one, so another gap inside
    // the same 8 bytes is still seen and merged.
    b = end;
  }
  return out;
}

TEST_F(CopyOracle, UncoveredBytesAreTheUnwrittenBytesWidened) {
  for (int round = 0; round < 800; ++round) {
    const Shard s = random_shard();
    std::uint32_t size = s.format.precision.element_size();
    for (std::uint32_t x : s.d) size *= x;
    // The views may overlap each other, and with no views at all the whole shard is expected as
    // one range.
    std::vector<Extents> views(pick(0, 3));
    for (Extents& view : views) view = random_view(s);
    const bool covers_padding = pick(0, 1) == 1;
    std::vector<CopyMapping> mappings;
    for (const Extents& view : views) mappings.push_back(CopyMapping{s.format, s.extents, view, view});

    auto clears = uncovered_copy_bytes(s.format, s.extents, mappings, covers_padding);
    ASSERT_TRUE(clears) << clears.error().message();
    // The ranges are compared exactly, so uncovered_copy_bytes must also return them ascending and
    // already joined.
    ASSERT_EQ(*clears, widened_gaps(written_bytes(s, size, views, covers_padding)))
        << zur_common::debug_string(s.format) << " shard " << zur_common::debug_string(s.extents) << " views "
        << zur_common::debug_string(views) << " covers_padding " << covers_padding;
  }
}

}  // namespace

}  // namespace low_copy_oracle_test
