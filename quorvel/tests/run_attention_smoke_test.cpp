// The attention smoke runner: its input images and output check on packages
// laid out by hand, and whole runs against the scripted simulated device fed
// with an output computed here in double precision.
#include "quorvel/run_attention_smoke.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <sstream>

#include "quorvel/diagnostic/element_encoding.hpp"
#include "quorvel/gaussian.hpp"
#include "quorvel/read_package.hpp"
#include "quorvel/tests/runner_test_support.hpp"
#include "quorvel/tests/scripted_device_support.hpp"
#include "quorvel/write_package.hpp"
#include "zur-codegen/storage/matrix_coordinates.hpp"
#include "zur-common/testing/scratch.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
namespace smoke_layout = zur_codegen::mid::layout;

// The seeds must equal those of the runner, because the tests compare its input image with samples
// drawn here. They differ from each other so that query, key and value get different numbers.
constexpr std::uint64_t kSmokeQuerySeed = 0x6174746E5F71;
constexpr std::uint64_t kSmokeKeySeed = 0x6174746E5F6B;
constexpr std::uint64_t kSmokeValueSeed = 0x6174746E5F76;

// What the device is fed: a quarter Gaussian sample through half precision.
float smoke_input(std::uint64_t seed, std::uint64_t rows, std::uint64_t h, std::uint64_t row, std::uint64_t col) {
  // The sample number is the flat index in [heads, rows, 72]. For the query with h = 2, row 5 and
  // column 3 it is 2 * 17 * 72 + 5 * 72 + 3 = 2811.
  const float x = quorvel::gaussian(seed, h * rows * 72 + row * 72 + col) * 0.25f;
  // The trip through half precision makes the reference start from the values the device receives,
  // not from the unrounded samples.
  return quorvel::diagnostic::float_from_half(quorvel::diagnostic::half_from_float(x));
}

// Softmax attention of head h, query row i, column d, in double precision.
double smoke_reference(std::uint32_t h, std::uint32_t i, std::uint32_t d) {
  // One score for each of the 19 key rows; the query has 17 rows.
  std::array<double, 19> scores{};
  double largest = -INFINITY;
  for (std::uint32_t j = 0; j < 19; ++j) {
    double dot = 0.0;
    for (std::uint32_t c = 0; c < 72; ++c) {
      // Widening the first factor makes the product and the sum double precision.
      dot += double{smoke_input(kSmokeQuerySeed, 17, h, i, c)} * smoke_input(kSmokeKeySeed, 19, h, j, c);
    }
    scores[j] = dot / std::sqrt(72.0);
    largest = std::max(largest, scores[j]);
  }
  double total = 0.0;
  double weighted = 0.0;
  for (std::uint32_t j = 0; j < 19; ++j) {
    // Taking off the largest score keeps every exponent at or below zero, so exp cannot overflow.
    // The common factor cancels in the final division.
    const double w = std::exp(scores[j] - largest);
    total += w;
    weighted += w * smoke_input(kSmokeValueSeed, 19, h, j, d);
  }
  return weighted / total;
}

// The reference of every (h, i, d), computed once.
const std::vector<double>& smoke_references() {
  // Each of the 4 * 17 * 72 = 4896 values needs 19 dot products of 72 terms, so the table is kept
  // for all tests.
  static const std::vector<double> all = [] {
    std::vector<double> v(4 * 17 * 72);
    // The index is row-major over [4, 17, 72]; `smoke_output` reads the table with the same
    // formula.
    for (std::uint32_t h = 0; h < 4; ++h)
      for (std::uint32_t i = 0; i < 17; ++i)
        for (std::uint32_t d = 0; d < 72; ++d) v[(h * 17 + i) * 72 + d] = smoke_reference(h, i, d);
    return v;
  }();
  return all;
}

// Rows of group t when 17 rows are spread over `groups` groups.
std::pair<std::uint32_t, std::uint32_t> smoke_group(std::uint32_t groups, std::uint32_t t) {
  // Returns the first row and the row count. The first 17 % groups groups take one extra row: with
  // 16 groups, group 0 gets {0, 2}, group 1 gets {2, 1} and group 15 gets {16, 1}. `groups` must
  // not be zero.
  return {17 / groups * t + std::min(t, 17 % groups), 17 / groups + (t < 17 % groups ? 1u : 0u)};
}

// The size is the furthest end of a slice, so neither the order of the slices nor gaps between
// them matter. A binding without slices has size 0.
std::uint64_t smoke_binding_bytes(const zur_package::Binding& b) {
  std::uint64_t size = 0;
  for (const auto& s : b.slices) size = std::max(size, s.host_offset + s.length);
  return size;
}

// The output image holding the reference (changed by `adjust` when given)
// in "output.0" as the compiler lays it out: the slices in order hold runs of
// whole query rows, each [4, rows, 72] row-major, in the binding's precision.
Bytes smoke_output(const zur_package::Application& app,
                   const std::function<float(std::uint32_t, std::uint32_t, std::uint32_t, float)>& adjust = {}) {
  // The image covers all outputs, while only the first is filled; its offsets count from the start
  // of the image.
  std::uint64_t total = 0;
  for (const auto& b : app.outputs) total += smoke_binding_bytes(b);
  Bytes image(total, 0);
  const auto& out = app.outputs.front();
  const std::uint64_t element = out.precision == "f16" ? 2 : 4;
  std::uint32_t start = 0;
  for (const auto& slice : out.slices) {
    // A query row takes 4 * 72 elements, so an f32 slice of 18432 bytes holds 18432 / 1152 = 16
    // rows. An empty slice holds none and is passed over.
    const auto rows = static_cast<std::uint32_t>(slice.length / (4 * 72 * element));
    for (std::uint32_t h = 0; h < 4; ++h) {
      for (std::uint32_t r = 0; r < rows; ++r) {
        for (std::uint32_t d = 0; d < 72; ++d) {
          // The reference is looked up by the row within the whole output, `start + r`, whereas
          // the byte position below uses the row within the slice.
          auto value = static_cast<float>(smoke_references()[(h * 17 + start + r) * 72 + d]);
          if (adjust) value = adjust(h, start + r, d, value);
          // The head stride is the slice's own row count. For a one-row f32 slice, head 2 and
          // column 5 lie at 4 * ((2 * 1 + 0) * 72 + 5) = 596 bytes into the slice.
          const std::uint64_t at = slice.host_offset + element * ((std::uint64_t{h} * rows + r) * 72 + d);
          const std::uint32_t bits = element == 2 ? quorvel::diagnostic::half_from_float(value)
                                                  : std::bit_cast<std::uint32_t>(value);
          // Stores the lowest byte first, two bytes for f16 and four for f32.
          for (std::uint64_t b = 0; b < element; ++b) image[at + b] = static_cast<std::uint8_t>(bits >> (8 * b));
        }
      }
    }
    // Carries the row count on, so the next slice continues where this one stopped.
    start += rows;
  }
  return image;
}

// Slices of the given byte lengths one after another.
zur_package::Binding smoke_binding(const std::string& name, const std::vector<std::uint64_t>& lengths,
                                   std::string precision = "f16") {
  zur_package::Binding b{.name = name, .precision = std::move(precision)};
  std::uint64_t offset = 0;
  for (std::uint64_t length : lengths) {
    // A slice of length 0 gets the same host offset as the slice after it. Tile and address stay 0
    // for all slices.
    b.slices.push_back(zur_package::RegionSlice{.tile = 0, .address = 0, .host_offset = offset, .length = length});
    offset += length;
  }
  return b;
}

// An output binding whose slices hold these counts of query rows.
zur_package::Binding smoke_output_binding(const std::string& precision, const std::vector<std::uint64_t>& rows) {
  std::vector<std::uint64_t> lengths;
  // A query row over the four heads takes 576 bytes in f16 and 1152 in f32.
  for (std::uint64_t r : rows) lengths.push_back(r * 4 * 72 * (precision == "f16" ? 2 : 4));
  return smoke_binding("output.0", lengths, precision);
}

// The attention package's inputs as the workload lays them out over `groups`
// query groups, key and value shards `kv_bytes` long; the output as the
// compiler normalises it on 64 tiles (16 rows, then 1), here in f32.
zur_package::Application smoke_application(std::uint32_t groups, std::uint64_t kv_bytes = 10240) {
  // Slices run through the heads within a group, then on to the next group, so slice 4 * t + h
  // belongs to head h of group t. A row is 80 elements wide, 72 of data and 8 of padding, which
  // makes 160 bytes in F16. With 16 groups the slices of group 0 are 320 bytes long and the others
  // 160.
  std::vector<std::uint64_t> query;
  for (std::uint32_t t = 0; t < groups; ++t) {
    for (std::uint32_t h = 0; h < 4; ++h) query.push_back(smoke_group(groups, t).second * 80 * 2);
  }
  zur_package::Application app;
  // Key and value have one shard per head. The default length of 10240 bytes is 64 rows of 80 F16
  // elements.
  app.inputs = {smoke_binding("query", query), smoke_binding("key", std::vector<std::uint64_t>(4, kv_bytes)),
                smoke_binding("value", std::vector<std::uint64_t>(4, kv_bytes))};
  app.outputs = {smoke_output_binding("f32", {16, 1})};
  return app;
}

// The line for the reference rounded to an F16 output.
constexpr const char* kHalfOutputLine =
    "attentionNumericalChecks=4896 maxError=0.000059 rmsError=0.000011 numericalTest=PASS\n";

// `at` is a byte offset, so callers multiply an element index by 2. The lower byte comes first, as
// in `smoke_output`.
float half_at(const Bytes& image, std::uint64_t at) {
  return quorvel::diagnostic::float_from_half(static_cast<std::uint16_t>(image[at] | (image[at + 1] << 8)));
}

TEST(AttentionSmokeInputs, EachShardIsFilledInItsOwnElementOrder) {
  // Slice 1 of the query is empty and still counts: slice 2 is head 2, and
  // slice 4 is head 0 of group 1, whose rows start past the 17th.
  auto app = smoke_application(1);
  // The lengths are whole rows of 160 bytes: 17 rows for heads 0, 2 and 3 of group 0, none for
  // head 1, and one row for head 0 of group 1.
  app.inputs[0] = smoke_binding("query", {17 * 160, 0, 17 * 160, 17 * 160, 160});
  const auto inputs = quorvel::attention_smoke_inputs(app);
  ASSERT_TRUE(inputs.has_value()) << inputs.error().message;
  // Four of the five slices are populated, which makes one group of four heads.
  EXPECT_EQ(inputs->groups, 1u);
  const auto& q = app.inputs[0].slices;
  // Row 5, column 3 is element 5 * 80 + 3 = 403 of the shard, since the stored row is 80 wide and
  // not 72.
  EXPECT_EQ(half_at(inputs->image, q[2].host_offset + 2 * (5 * 80 + 3)), smoke_input(kSmokeQuerySeed, 17, 2, 5, 3));
  // The shard's first row is query row 17, so the sample number is 17 * 72 + 7 = 1231, past the
  // rows of head 0.
  EXPECT_EQ(half_at(inputs->image, q[4].host_offset + 2 * 7), smoke_input(kSmokeQuerySeed, 17, 0, 17, 7));
  // Columns 72 to 79 are padding and must be zero.
  EXPECT_EQ(half_at(inputs->image, q[0].host_offset + 2 * 75), 0.0f);

  // Says which input to look at, the seed of its samples, and how an element's place in the shard
  // maps to a row and column.
  struct Order {
    std::size_t binding;
    std::uint64_t seed;
    std::function<zur_codegen::storage::MatrixCoordinate(std::uint32_t)> at;
  };
  const smoke_layout::Precision f16{smoke_layout::Precision::F16{}};
  // Key and value shards of the full 64 by 80 size are stored in different element orders. The
  // expected coordinates come from the code generator's own functions, so the runner is held to
  // the layout the compiler uses.
  const std::vector<Order> orders{
      {1, kSmokeKeySeed,
       [&](std::uint32_t e) {
         return *zur_codegen::storage::amp_matrix_coordinates(smoke_layout::AmpOrder::TransposedRight, f16, 64, 80, e);
       }},
      {2, kSmokeValueSeed, [&](std::uint32_t e) {
         return *zur_codegen::storage::block_major_matrix_coordinates(
             smoke_layout::BlockMajorOrder{smoke_layout::BlockMajorOrder::Matrix{64, 16}}, f16, 64, 80, e);
       }}};
  const std::uint64_t key_start = smoke_binding_bytes(app.inputs[0]);
  for (const auto& order : orders) {
    SCOPED_TRACE(order.binding);
    // The inputs follow one another in the image as query, key, value. Key and value have equal
    // sizes here, so the value starts one key size after the key.
    const std::uint64_t base = key_start + (order.binding - 1) * smoke_binding_bytes(app.inputs[1]);
    // Slice 3 is head 3, the last one, so a wrong head or offset shows up in the samples.
    const auto& slice = app.inputs[order.binding].slices[3];
    std::size_t differs_from_row_major = 0;
    for (std::uint32_t e = 0; e < 5120; ++e) {
      const auto c = order.at(e);
      // There are 19 rows of data in a shard of 64, so later rows as well as columns from 72 on
      // must be zero.
      const float want = c.column < 72 && c.row < 19 ? smoke_input(order.seed, 19, 3, c.row, c.column) : 0.0f;
      ASSERT_EQ(half_at(inputs->image, base + slice.host_offset + 2 * e), want) << e;
      // Counts elements whose place differs from plain row-major. With none, the comparison above
      // could not tell the special order from the simple one.
      differs_from_row_major += (c.row != e / 80 || c.column != e % 80) ? 1 : 0;
    }
    EXPECT_GT(differs_from_row_major, 0u);
  }
}

TEST(AttentionSmokeInputs, ShardsOfOtherLengthsAreRowMajorAndLaterGroupsHoldNoKeys) {
  // 19 rows of key per shard; group 1 of the key (slices 4 to 7) starts at row 19.
  auto app = smoke_application(16, 19 * 160);
  // Eight shards give the key a second group. At 19 * 160 = 3040 bytes they are not the full
  // 10240, so the elements lie in plain row-major order.
  app.inputs[1] = smoke_binding("key", std::vector<std::uint64_t>(8, 19 * 160));
  const auto inputs = quorvel::attention_smoke_inputs(app);
  ASSERT_TRUE(inputs.has_value()) << inputs.error().message;
  EXPECT_EQ(inputs->groups, 16u);
  const std::uint64_t key = smoke_binding_bytes(app.inputs[0]);
  const std::uint64_t value = key + smoke_binding_bytes(app.inputs[1]);
  // Covers the whole shard of 19 * 80 = 1520 elements, padding columns included.
  for (std::uint32_t e = 0; e < 19 * 80; ++e) {
    const std::uint32_t row = e / 80;
    const std::uint32_t col = e % 80;
    const float k = col < 72 ? smoke_input(kSmokeKeySeed, 19, 1, row, col) : 0.0f;
    const float v = col < 72 ? smoke_input(kSmokeValueSeed, 19, 1, row, col) : 0.0f;
    ASSERT_EQ(half_at(inputs->image, key + app.inputs[1].slices[1].host_offset + 2 * e), k) << e;
    ASSERT_EQ(half_at(inputs->image, value + app.inputs[2].slices[1].host_offset + 2 * e), v) << e;
    // Slice 5 is head 1 of group 1. All 19 key rows are used up by group 0, so it must hold zeros
    // and not further samples.
    ASSERT_EQ(half_at(inputs->image, key + app.inputs[1].slices[5].host_offset + 2 * e), 0.0f) << e;
  }
  // Group 0 holds rows 0 and 1, group 1 row 2.
  const auto& q = app.inputs[0].slices;
  // Slice 1 is head 1 of group 0, which has two rows; element 80 + 4 is column 4 of its second
  // row.
  EXPECT_EQ(half_at(inputs->image, q[1].host_offset + 2 * (80 + 4)), smoke_input(kSmokeQuerySeed, 17, 1, 1, 4));
  // Slice 5 is head 1 of group 1, whose only row is query row 2.
  EXPECT_EQ(half_at(inputs->image, q[5].host_offset + 2 * 4), smoke_input(kSmokeQuerySeed, 17, 1, 2, 4));
}

// Each row makes one change to a package that would otherwise be accepted and expects the exact
// message. The "three populated" row empties one slice of four, which leaves less than a full
// group of heads; 3 and 10241 are odd byte counts, which two-byte elements cannot fill.
TEST(AttentionSmokeInputs, PackageFaultsAreRefused) {
  struct Case {
    const char* name;
    std::function<void(zur_package::Application&)> change;
    const char* message;
  };
  const std::vector<Case> cases{
      {"no query", [](auto& a) { a.inputs[0].name = "q"; }, "attention package has no query binding"},
      {"no key", [](auto& a) { a.inputs[1].name = "k"; }, "attention package has no key binding"},
      {"no value", [](auto& a) { a.inputs.pop_back(); }, "attention package has no value binding"},
      {"query without slices", [](auto& a) { a.inputs[0].slices.clear(); }, "attention query has no populated shards"},
      {"three populated", [](auto& a) { a.inputs[0].slices[3].length = 0; },
       "attention query has no populated shards"},
      {"odd query", [](auto& a) { a.inputs[0].slices[2].length = 3; }, "binding query has a non-F16 slice"},
      {"odd value", [](auto& a) { a.inputs[2].slices[1].length = 10241; }, "binding value has a non-F16 slice"},
      {"key without slices", [](auto& a) { a.inputs[1].slices.clear(); }, "binding has no slices"},
      {"slice index past 16 bits",
       [](auto& a) {
         // The last of 65537 slices has index 65536, one more than 16 bits can hold. It gets the
         // length of one F16 element so that it is not an empty slice.
         a.inputs[0].slices.resize(65537);
         a.inputs[0].slices.back().length = 2;
       },
       "out of range integral type conversion attempted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The changes alter the package in place, so each case starts from a new one.
    auto app = smoke_application(1);
    c.change(app);
    const auto inputs = quorvel::attention_smoke_inputs(app);
    ASSERT_FALSE(inputs.has_value());
    EXPECT_EQ(inputs.error().message, c.message);
  }
}

TEST(AttentionSmokeCheck, DeviceOutputWithinToleranceOrNot) {
  auto app = smoke_application(16);
  {
    const auto line = quorvel::check_attention_smoke_output(app, smoke_output(app));
    ASSERT_TRUE(line.has_value()) << line.error().message;
    // The double-precision reference, rounded to f32, differs from the runner's single-precision
    // one by too little to show in six decimals.
    EXPECT_EQ(line.value(), "attentionNumericalChecks=4896 maxError=0.000000 rmsError=0.000000 numericalTest=PASS\n");
  }
  struct Case {
    const char* name;
    std::function<float(std::uint32_t, std::uint32_t, std::uint32_t, float)> adjust;
    std::string start;
    std::string end;
  };
  // The rows fail for different reasons. An error of 0.013 in one element is beyond the limit per
  // element and is named as the first mismatch. An error of 0.011 everywhere stays within that
  // limit but makes the root mean square too large. A NaN compares false with everything, so it
  // shows neither as the largest error nor as a mismatch, and must still be refused.
  const std::vector<Case> cases{
      {"one element off by 0.013",
       [](std::uint32_t h, std::uint32_t i, std::uint32_t d, float v) {
         return h == 2 && i == 9 && d == 40 ? v + 0.013f : v;
       },
       "FlashAttention numerical verification failed: checks=4896 maxError=0.013", "firstMismatch=Some((2, 9, 40, "},
      {"0.011 everywhere", [](auto, auto, auto, float v) { return v + 0.011f; },
       "FlashAttention numerical verification failed: checks=4896 maxError=0.011", "rmsError=0.011000 firstMismatch=None"},
      {"one NaN", [](std::uint32_t h, std::uint32_t i, std::uint32_t d, float v) {
         return h == 3 && i == 16 && d == 71 ? NAN : v;
       },
       "FlashAttention numerical verification failed: checks=4896 maxError=0.000000", "firstMismatch=None"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto line = quorvel::check_attention_smoke_output(app, smoke_output(app, c.adjust));
    ASSERT_FALSE(line.has_value());
    // Only the start is compared, since the digits after it depend on rounding in the reference.
    EXPECT_TRUE(line.error().message.starts_with(c.start)) << line.error().message;
    EXPECT_NE(line.error().message.find(c.end), std::string::npos) << line.error().message;
  }
  {
    // The mismatch names the runner's own single-precision reference, shortest form.
    const auto line = quorvel::check_attention_smoke_output(
        app, smoke_output(app, [](auto h, auto i, auto d, float v) { return h + i + d == 0 ? 1.5f : v; }));
    ASSERT_FALSE(line.has_value());
    // The entry lists head, row, column, reference and device value in that order. Only the very
    // first element is changed, so the indices are 0, 0, 0 and the last number is the 1.5 put
    // there.
    EXPECT_TRUE(line.error().message.ends_with(", 1.5))")) << line.error().message;
    EXPECT_NE(line.error().message.find("firstMismatch=Some((0, 0, 0, "), std::string::npos);
  }
}

TEST(AttentionSmokeCheck, OutputSlicesAreReadAsRunsOfWholeRowsInTheirPrecision) {
  // Rows are found by counting through the slices (empty ones hold none) and
  // read at their place in [4, rows, 72]; an F16 output carries the
  // reference rounded to half precision, well within the tolerance.
  struct Case {
    const char* precision;
    std::vector<std::uint64_t> rows;
    const char* line;
  };
  // Each list adds up to 17 rows. The empty slices at the start and in the middle must not shift
  // the row count, and the two f16 layouts must print the same line because they carry the same
  // values in other places.
  const std::vector<Case> cases{
      {"f32", {0, 3, 0, 13, 1},
       "attentionNumericalChecks=4896 maxError=0.000000 rmsError=0.000000 numericalTest=PASS\n"},
      {"f16", {16, 1}, kHalfOutputLine},
      {"f16", {17}, kHalfOutputLine},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.precision, fmt::join(c.rows, ",")));
    auto app = smoke_application(16);
    // Replaces just the output; the inputs do not depend on its precision or slicing.
    app.outputs = {smoke_output_binding(c.precision, c.rows)};
    const auto line = quorvel::check_attention_smoke_output(app, smoke_output(app));
    ASSERT_TRUE(line.has_value()) << line.error().message;
    EXPECT_EQ(line.value(), c.line);
  }
}

TEST(AttentionSmokeCheck, ScoreScaleIsTheSinglePrecisionInverseRootOfTheHeadWidth) {
  // The runner scales scores by the literal 0.11785114; it must be the value
  // that 1 / sqrt(72) takes in single precision, not a double rounded once.
  EXPECT_EQ(0.11785114f, 1.0f / std::sqrt(72.0f));
}

TEST(AttentionSmokeCheck, OutputLayoutFaultsAreReportedWithoutReadingPastTheData) {
  const auto app = smoke_application(17);
  const Bytes golden = smoke_output(app);
  // Shows first that the unchanged package and image pass, so each failure below comes from its
  // own change.
  ASSERT_TRUE(quorvel::check_attention_smoke_output(app, golden).has_value());
  struct Case {
    const char* name;
    std::function<void(zur_package::Application&, Bytes&)> change;
    const char* message;
  };
  // The f32 output has slices of 16 rows and 1 row, 18432 and 1152 bytes. Cutting 4 bytes from the
  // second leaves 1148, dropping it leaves 16 rows, and repeating it makes 18. The image is 19584
  // bytes long; 4 bytes less and slice 1 reaches past its end.
  const std::vector<Case> cases{
      {"no output", [](auto& a, auto&) { a.outputs[0].name = "output.1"; }, "attention package has no output.0 binding"},
      {"other precision", [](auto& a, auto&) { a.outputs[0].precision = "f8f143"; },
       "attention output precision f8f143 is neither f16 nor f32"},
      {"no slices", [](auto& a, auto&) { a.outputs[0].slices.clear(); }, "attention output has no slices"},
      {"a partial row", [](auto& a, auto&) { a.outputs[0].slices[1].length -= 4; },
       "attention output slice 1 of 1148 bytes does not hold whole query rows of 1152 bytes"},
      {"a row short", [](auto& a, auto&) { a.outputs[0].slices.pop_back(); },
       "attention output slices hold 16 query rows; expected 17"},
      {"a row over", [](auto& a, auto&) { a.outputs[0].slices.push_back(a.outputs[0].slices.back()); },
       "attention output slices hold 18 query rows; expected 17"},
      {"image shorter than the binding", [](auto&, auto& image) { image.resize(image.size() - 4); },
       "attention output slice 1 exceeds host output"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Package and image are copied afresh, because a change may touch either of them.
    auto changed = app;
    Bytes image = golden;
    c.change(changed, image);
    const auto line = quorvel::check_attention_smoke_output(changed, image);
    ASSERT_FALSE(line.has_value());
    EXPECT_EQ(line.error().message, c.message);
  }
}

class RunAttentionSmokeTest : public quorvel_test::ScriptedDeviceTest {
 protected:
  struct Outcome {
    std::expected<void, zur_common::Error> result;
    std::string out;
  };
  // Loads `app` on a new simulated device, scripts the device's side of the "run" call so that it
  // hands back `output`, and then lets the runner go through its whole course. The script has to
  // be in place before the runner starts, and the caller can still inspect `sim` afterwards.
  Outcome run(const zur_package::Application& app, std::span<const std::uint8_t> output) {
    // A test may call this several times, and a new device keeps the script and the
    // acknowledgements of one run out of the next.
    sim = std::make_shared<zur_sim::device::SimulatedDevice>();
    zur_sim::device::install_device(sim);
    auto runtime = loaded_runtime(app, app.host_exchange.initial_mark);
    // Reports a failed load as an error, so that the caller's check stops the test before the
    // runtime is used.
    if (!runtime) return {std::unexpected(zur_common::Error::msg("not loaded")), ""};
    sim->script_marks(quorvel_runner_test::call_marks(quorvel_runner_test::host_call(app, "run"), output));
    std::ostringstream out;
    std::ostringstream err;
    auto result = quorvel::run_attention_smoke(*runtime, app, 1'500'000'000, 5, std::nullopt, out, err);
    // The runner must write nothing to its error stream, whether the run passes or not.
    EXPECT_EQ(err.str(), "");
    return {std::move(result), out.str()};
  }
};

TEST_F(RunAttentionSmokeTest, CompiledPackagesPassAgainstTheReferenceAndFromTheirFile) {
  // Pairs of tile count and expected query groups. With 16 groups, group 0 holds two of the 17
  // rows; with 17 groups each holds one.
  for (const auto& [tiles, groups] : {std::pair<std::uint16_t, std::uint32_t>{64, 16}, {128, 17}}) {
    SCOPED_TRACE(tiles);
    const auto& app = quorvel_runner_test::compiled_workload("attention-smoke", tiles).compiled.application;
    const auto inputs = quorvel::attention_smoke_inputs(app);
    ASSERT_TRUE(inputs.has_value()) << inputs.error().message;
    EXPECT_EQ(inputs->groups, groups);
    // Built from the compiled package's own output slices, so it follows whatever split of rows
    // the compiler chose.
    const Bytes golden = smoke_output(app);
    const auto outcome = run(app, golden);
    ASSERT_TRUE(outcome.result.has_value()) << outcome.result.error().message;
    // The line for F16 also fixes the precision of the compiled output, since an f32 output would
    // print zero errors.
    EXPECT_EQ(outcome.out, kHalfOutputLine);
    // The device got the runner's input image.
    EXPECT_EQ(quorvel_runner_test::seen_input(quorvel_runner_test::host_call(app, "run"), sim->acknowledgements()),
              inputs->image);
  }
  // A package read back from its file runs the same way.
  const auto& app = quorvel_runner_test::compiled_workload("attention-smoke", 64).compiled.application;
  // The scratch directory must outlive both the writing and the reading of the package file.
  zur_common::testing::ScratchDir dir("attention-smoke-reuse");
  const auto path = dir.path() / "attention.zpkg";
  ASSERT_TRUE(quorvel::write_package(app, path).has_value());
  const auto reread = quorvel::read_package(path);
  ASSERT_TRUE(reread.has_value()) << reread.error().message;
  // The output image is laid out from the package that was read back, so slices or a precision
  // lost on the way through the file would show here.
  const auto outcome = run(*reread, smoke_output(*reread));
  ASSERT_TRUE(outcome.result.has_value()) << outcome.result.error().message;
  EXPECT_EQ(outcome.out, kHalfOutputLine);
}

}  // namespace
