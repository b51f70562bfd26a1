// Decoding "output.0" from the collected host bytes and comparing it with the
// host reference, under both tolerance rules; and the row cosine similarity.
#include "quorvel/verify_logical_output.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <sstream>
#include <string>

#include "quorvel/cosine_similarity.hpp"
#include "quorvel/diagnostic/pack_bindings.hpp"
#include "quorvel/tests/diagnostic_test_support.hpp"

namespace verify_logical_output_test {

namespace {

using namespace quorvel_diagnostic_test;
namespace dx = quorvel::diagnostic;
using quorvel::ReferenceTolerance;
using zur_package::Binding;
using zur_package::RegionSlice;

// The rule is chosen by which alternative of ReferenceTolerance is filled, so each test passes
// either kind to the same verify call.
ReferenceTolerance elementwise(float atol, float rtol) { return {ReferenceTolerance::Elementwise{atol, rtol}}; }
ReferenceTolerance cosine(double minimum) { return {ReferenceTolerance::Cosine{minimum}}; }

// "output.0", a row-major [rows, columns] tensor of the given precision with
// one shard per row on tiles 10, 11, ..., behind a 12-byte output "first".
// The output image is packed from `device`.
struct OutputFixture {
  std::vector<std::uint32_t> shape;
  Precision precision;
  dx::DiagnosticTensor entry;
  std::vector<Binding> outputs;
  std::vector<std::uint8_t> image;

  // Shards, slices and host values have to describe the same tensor, because the image is packed
  // from them and later decoded through them. A test spoils one of these afterwards to get a
  // mismatch.
  OutputFixture(std::uint32_t rows, std::uint32_t columns, Precision p, const std::vector<float>& device)
      : shape{rows, columns}, precision(p) {
    entry = tensor(shape, p, {}, "output.0", 7);
    Binding binding{"output.0", "f32", shape, {}};
    // Slice offsets count from the start of their own binding, not of the whole image. With 2 rows
    // of 3 f32 values a row takes 12 bytes, so the slices start at 0 and 12 although they lie at
    // bytes 12 and 24 of the image.
    const std::uint32_t row_bytes = columns * p.element_size();
    for (std::uint32_t r = 0; r < rows; ++r) {
      const auto tile = static_cast<std::uint16_t>(10 + r);
      // Every shard may use the same address because each sits on its own tile. The slice below
      // repeats the tile and address, which is how a shard finds its bytes.
      entry.shards.push_back(shard(shape, p, row_major(), {{r, r + 1, r + 1}, {0, columns, columns}}, tile, 0x60000));
      binding.slices.push_back(RegionSlice{tile, 0x60000, std::uint64_t{r} * row_bytes, row_bytes});
    }
    // The binding is copied here, so its slices must be complete by now. The three u32 values of
    // "first" account for the 12 filler bytes put at the front of the image.
    outputs = {Binding{"first", "u32", {3}, {RegionSlice{0, 0x50000, 0, 12}}}, binding};
    // The key 7 is the value id given to the entry above; packing looks the host tensor up by it.
    const dx::HostValueMap values{{zur_codegen::graph::ValueId{7}, dx::HostTensor{shape, device}}};
    // The filler is nonzero so that decoding from byte 0, without skipping "first", gives wrong
    // numbers instead of plausible zeros.
    image.assign(12, 0xEE);
    // "first" is left out of the span because there is no host value for it.
    auto packed = dx::pack_bindings(std::span(outputs).subspan(1), std::vector<dx::DiagnosticTensor>{entry}, values);
    EXPECT_TRUE(packed.has_value());
    image.insert(image.end(), packed->begin(), packed->end());
  }

  std::expected<float, zur_common::Error> verify(const std::vector<float>& reference, const ReferenceTolerance& t,
                                                 std::string* printed = nullptr) const {
    std::ostringstream out;
    auto r = quorvel::verify_logical_output(outputs, entry, image, reference, t, out);
    // The text is handed over on failure too, since the cosine rule prints its similarity before
    // judging it.
    if (printed != nullptr) *printed = out.str();
    return r;
  }
};

// Success becomes a word no error uses, so one string comparison covers both outcomes and a
// mismatch prints the actual message.
std::string error_of(const std::expected<float, zur_common::Error>& r) { return r ? "passed" : r.error().message; }

TEST(VerifyLogicalOutput, ElementwiseBoundIsInclusive) {
  // The next float above 2.5. The bound for element 0 is 0 + 0.25 * 2 = 0.5, taken from the
  // reference and not from the device value, so 2.5 lies exactly on it and this value just
  // outside.
  const float above = std::nextafter(2.5f, 3.0f);
  // Row 1 column 0 holds -0.0 where 0.0 is expected: a zero difference.
  const OutputFixture f(2, 2, f32(), {2.5f, 1.0f, -0.0f, 4.0f});
  auto passed = f.verify({2.0f, 1.0f, 0.0f, 4.0f}, elementwise(0.0f, 0.25f));
  ASSERT_TRUE(passed.has_value()) << passed.error().message;
  EXPECT_EQ(*passed, 0.5f);
  const OutputFixture g(2, 2, f32(), {above, 1.0f, 0.0f, 4.0f});
  // A tuple holds the logical index, the reference, the device value and their absolute
  // difference.
  EXPECT_EQ(error_of(g.verify({2.0f, 1.0f, 0.0f, 4.0f}, elementwise(0.0f, 0.25f))),
            "numerical comparison failed for 1/4 logical shard values (maximum absolute error 0.50000024): "
            "[(0, 2, 2.5000002, 0.50000024)]");
}

TEST(VerifyLogicalOutput, F143NotANumberFailsUnderBothRules) {
  OutputFixture f(1, 4, f8(0), {1.0f, 2.0f, 3.0f, 4.0f});
  // An f8 element is one byte, so behind the 12 filler bytes this is element 2, whose reference is
  // 3. The pattern decodes to a NaN.
  f.image[12 + 2] = 0x80;
  const std::string expected =
      "numerical comparison failed for 1/4 logical shard values (maximum absolute error 1): [(2, 3, nan, nan)]";
  // Element 0 is 1 off: within atol 1, and the maximum error.
  EXPECT_EQ(error_of(f.verify({0.0f, 2.0f, 3.0f, 4.0f}, elementwise(1.0f, 0.0f))), expected);
  // The NaN is refused before any similarity is judged, and it does not displace the maximum error
  // of 1 from element 0.
  EXPECT_EQ(error_of(f.verify({0.0f, 2.0f, 3.0f, 4.0f}, cosine(0.5))), expected);
}

TEST(VerifyLogicalOutput, TwentyFailuresCountedAndSixteenListed) {
  const OutputFixture f(1, 20, f32(), std::vector<float>(20, 1.0f));
  const std::string message = error_of(f.verify(std::vector<float>(20, 0.0f), elementwise(0.0f, 0.0f)));
  EXPECT_TRUE(message.starts_with("numerical comparison failed for 20/20 logical shard values (maximum absolute error 1): [(0, 0, 1, 1), "))
      << message;
  // The list stops at index 15 while the count in the message still says 20.
  EXPECT_EQ(std::ranges::count(message, '('), 1 + 16);  // "(maximum ..." and 16 tuples
  EXPECT_TRUE(message.ends_with("(15, 0, 1, 1)]")) << message;
}

TEST(VerifyLogicalOutput, MalformedOutputsAndMetadata) {
  const std::vector<float> values{1, 2, 3, 4, 5, 6};
  struct Case {
    std::string name;
    std::function<void(OutputFixture&, std::vector<float>&)> spoil;
    std::string error;
  };
  // With two rows of three, dropping the last shard loses row 1, whose first logical element is 1
  // * 3 + 0 = 3. The image is 12 + 24 = 36 bytes, so losing one byte cuts into the last slice.
  // Moving a slice to 0x60004 leaves the shard at 0x60000 without a match.
  const Case cases[] = {
      {"a shard left out", [](OutputFixture& f, auto&) { f.entry.shards.pop_back(); },
       "output does not contain logical element 3"},
      {"output image cut short", [](OutputFixture& f, auto&) { f.image.pop_back(); }, "logical output exceeds host output"},
      {"reference of another length", [](OutputFixture&, auto& reference) { reference.push_back(7); },
       "logical output metadata is inconsistent with its reference"},
      {"shard without a slice", [](OutputFixture& f, auto&) { f.outputs[1].slices[0].address = 0x60004; },
       "output binding slice is missing"},
      {"no output binding", [](OutputFixture& f, auto&) { f.outputs[1].name = "output.1"; },
       "package has no output.0 output binding"},
  };
  for (const Case& c : cases) {
    // Each case spoils its own fixture and reference, so no damage carries over to the next.
    OutputFixture f(2, 3, f32(), values);
    std::vector<float> reference = values;
    c.spoil(f, reference);
    EXPECT_EQ(error_of(f.verify(reference, elementwise(0.0f, 0.0f))), c.error) << c.name;
  }
}

TEST(VerifyLogicalOutput, CosineRuleJudgesRowsNotElements) {
  // Every device element is twice the reference: far beyond any elementwise
  // bound, yet every row points the same way.
  const OutputFixture f(2, 3, f32(), {2, 4, 6, -2, 0, 8});
  std::string printed;
  auto passed = f.verify({1, 2, 3, -1, 0, 4}, cosine(0.99), &printed);
  ASSERT_TRUE(passed.has_value()) << passed.error().message;
  // The maximum absolute error is still returned under the cosine rule: here 8 against 4.
  EXPECT_EQ(*passed, 4.0f);
  EXPECT_EQ(printed, "referenceMinimumCosineSimilarity=1.000000000\n");

  // Row 0 is identical and scores 1, row 1 scores -1; the minimum decides, so one good row cannot
  // hide a bad one.
  const OutputFixture g(2, 3, f32(), {1, 2, 3, 1, 0, -4});  // row 1 reversed
  EXPECT_EQ(error_of(g.verify({1, 2, 3, -1, 0, 4}, cosine(0.99), &printed)),
            "minimum embedding cosine similarity -1 must exceed 0.99");
  EXPECT_EQ(printed, "referenceMinimumCosineSimilarity=-1.000000000\n");

  // A zero row has no direction and its cosine would be 0 / 0, so it is refused by row number,
  // counted from 0.
  const OutputFixture zero(2, 3, f32(), {1, 2, 3, 0, 0, 0});
  EXPECT_EQ(error_of(zero.verify({1, 2, 3, -1, 0, 4}, cosine(0.99))), "embedding 1 has zero norm");
}

TEST(MinimumCosineSimilarity, RowsAndRefusals) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::vector<float> a, b;
    std::size_t n;
    std::string result;  // the similarity printed with 6 decimals, or the error
  };
  // In the first case row 0 scores 1 and row 1 compares (0, 1) with (1, 1), giving 1 / sqrt(2),
  // the smaller of the two. The refusals cover unequal lengths, no values, a zero dimension, a
  // length that is no multiple of the dimension, and bad rows on either side.
  const Case cases[] = {
      {{1, 0, 0, 1}, {1, 0, 1, 1}, 2, "0.707107"},
      {{1, 2}, {1, 2, 3}, 1, "invalid embedding dimensions for cosine similarity"},
      {{}, {}, 1, "invalid embedding dimensions for cosine similarity"},
      {{1, 2}, {1, 2}, 0, "invalid embedding dimensions for cosine similarity"},
      {{1, 2, 3}, {1, 2, 3}, 2, "invalid embedding dimensions for cosine similarity"},
      {{1, 1, 1, nan}, {1, 1, 1, 1}, 2, "embedding 1 contains a non-finite value"},
      {{1, 1, 1, 1}, {1, 1, 1, std::numeric_limits<float>::infinity()}, 2, "embedding 1 contains a non-finite value"},
      {{0, 0, 1, 1}, {1, 1, 1, 1}, 2, "embedding 0 has zero norm"},
      {{1, 1, 1, 1}, {1, 1, 0, 0}, 2, "embedding 1 has zero norm"},
  };
  for (const Case& c : cases) {
    auto r = quorvel::minimum_cosine_similarity(c.a, c.b, c.n);
    EXPECT_EQ(r ? fmt::format("{:.6f}", *r) : r.error().message, c.result);
  }
}

}  // namespace

namespace {

TEST(VerifyLogicalOutput, AScalarOutputHasNoFeatureDimensionForTheCosineRule) {
  const auto scalar = shard({}, f32(), row_major(), {}, 4, 0x60000);
  const dx::DiagnosticTensor entry = tensor({}, f32(), {scalar}, "output.0", 1);
  const std::vector<Binding> outputs{Binding{"output.0", "f32", {}, {RegionSlice{4, 0x60000, 0, 4}}}};
  // Little-endian 0x3F800000 is 1.0f, equal to the reference, so the refusal comes from the
  // missing last dimension and not from a wrong value.
  const std::vector<std::uint8_t> image{0, 0, 0x80, 0x3F};
  std::ostringstream out;
  auto r = quorvel::verify_logical_output(outputs, entry, image, std::vector<float>{1.0f}, cosine(0.5), out);
  EXPECT_EQ(error_of(r), "embedding has no feature dimension");
}

}  // namespace

}  // namespace verify_logical_output_test
