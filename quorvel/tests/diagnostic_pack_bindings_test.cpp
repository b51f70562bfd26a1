// Host values into binding images, and the preparation of every graph input
// from the Gaussian test data.
#include "quorvel/diagnostic/pack_bindings.hpp"

#include <gtest/gtest.h>

#include <oneapi/tbb/task_arena.h>

#include <bit>
#include <cmath>
#include <string>

#include "quorvel/diagnostic/element_encoding.hpp"
#include "quorvel/diagnostic/prepare_inputs.hpp"
#include "quorvel/gaussian.hpp"
#include "quorvel/tests/diagnostic_test_support.hpp"
#include "zur-common/f143.hpp"

namespace diagnostic_pack_bindings_test {

namespace {

using namespace quorvel_diagnostic_test;
namespace dx = quorvel::diagnostic;
using zur_package::Binding;
using zur_package::RegionSlice;
using Bytes = std::vector<std::uint8_t>;

// "x": a row-major F32 [2, 4] tensor, row 0 on tile 3, row 1 on tile 5. Its
// binding lists tile 5 first and leaves a gap of zeros between the slices.
struct PackFixture {
  // The triple {0, 3, 4} of "w" covers elements 0 to 2 but stores four, so its shard has one
  // padding element that no host value fills.
  std::vector<dx::DiagnosticTensor> tensors{
      tensor({2, 4}, f32(),
             {shard({2, 4}, f32(), row_major(), {{0, 1, 1}, {0, 4, 4}}, 3, 0x60000),
              shard({2, 4}, f32(), row_major(), {{1, 2, 2}, {0, 4, 4}}, 5, 0x61000)},
             "x", 0),
      tensor({3}, f16(), {shard({3}, f16(), row_major(), {{0, 3, 4}}, 1, 0x70000)}, "w", 1),
  };
  // Each slice gives tile, address, offset in the image and length in bytes. "x" takes 24 + 16 =
  // 40 bytes, with bytes 16 to 23 in no slice; "w" takes 8 bytes, of which its three halves fill
  // 6.
  Binding x{"x", "f32", {2, 4}, {RegionSlice{5, 0x61000, 0, 16}, RegionSlice{3, 0x60000, 24, 16}}};
  Binding w{"w", "f16", {3}, {RegionSlice{1, 0x70000, 0, 8}}};
  // The keys 0 and 1 match the last argument of the two tensors above, which is how a binding's
  // name leads to its values. One third has no exact half, so packing "w" has to round.
  dx::HostValueMap values{{zur_codegen::graph::ValueId{0}, dx::HostTensor{{2, 4}, {1, 2, 3, 4, 5, 6, 7, 8}}},
                          {zur_codegen::graph::ValueId{1}, dx::HostTensor{{3}, {0.5f, -2.0f, 1.0f / 3.0f}}}};
};

// Lowest byte first whatever the host's own order: 1.0f is 0x3F800000 and becomes 00 00 80 3F.
Bytes f32_bytes(std::initializer_list<float> values) {
  Bytes out;
  for (float v : values) {
    const auto bits = std::bit_cast<std::uint32_t>(v);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
  }
  return out;
}

// The bindings name "w" before "x" while the tensors are listed the other way round, so only the
// order of the bindings can give the expected layout. The whole image is 8 + 40 = 48 bytes.
TEST(DiagnosticPackBindings, ImagesInBindingOrderWithUncoveredBytesZero) {
  PackFixture f;
  const std::vector<Binding> bindings{f.w, f.x};
  auto image = dx::pack_bindings(bindings, f.tensors, f.values);
  ASSERT_TRUE(image.has_value()) << image.error().message;
  Bytes expected;
  for (float v : {0.5f, -2.0f, 1.0f / 3.0f}) {
    // Halves are stored low byte first as well: 0.5 is 0x3800 and gives 00 38.
    const std::uint16_t h = dx::half_from_float(v);
    expected.push_back(static_cast<std::uint8_t>(h));
    expected.push_back(static_cast<std::uint8_t>(h >> 8));
  }
  expected.resize(8, 0);  // the fourth, padding element of "w"
  const Bytes row1 = f32_bytes({5, 6, 7, 8});
  const Bytes row0 = f32_bytes({1, 2, 3, 4});
  expected.insert(expected.end(), row1.begin(), row1.end());
  // At this point 8 bytes of "w" and 16 of row 1 are in place. Growing from 24 to 32 bytes adds
  // the gap and puts row 0 at offset 8 + 24 = 32, where the tile 3 slice begins.
  expected.resize(expected.size() + 8, 0);
  expected.insert(expected.end(), row0.begin(), row0.end());
  EXPECT_EQ(*image, expected);

  // No bindings is a valid request: the result is an empty image and not an error.
  auto empty = dx::pack_bindings({}, f.tensors, f.values);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

// Both shards cover the same two elements at the same address, so the tile alone tells their
// slices apart. Every stored copy has to be filled; stopping after the first shard that holds an
// element would leave two of the four bytes zero.
TEST(DiagnosticPackBindings, AnElementHeldByTwoShardsIsWrittenByBoth) {
  const auto copy_a = shard({1, 2}, f8(1), row_major(), {{0, 1, 1}, {0, 2, 2}}, 0, 0x60000);
  const auto copy_b = shard({1, 2}, f8(1), row_major(), {{0, 1, 1}, {0, 2, 2}}, 9, 0x60000);
  const std::vector<dx::DiagnosticTensor> tensors{tensor({1, 2}, f8(1), {copy_a, copy_b}, "r", 4)};
  const Binding r{"r", "f8f143", {1, 2}, {RegionSlice{9, 0x60000, 0, 2}, RegionSlice{0, 0x60000, 2, 2}}};
  const dx::HostValueMap values{{zur_codegen::graph::ValueId{4}, dx::HostTensor{{1, 2}, {3.0f, -1000.0f}}}};
  auto image = dx::pack_bindings(std::vector<Binding>{r}, tensors, values);
  ASSERT_TRUE(image.has_value());
  // The value 3 is encoded at scale 1, the scale of the tensor, and -1000 is expected as the byte
  // 0xFF. Both copies hold the same pair, one at offset 0 and one at offset 2.
  const std::uint8_t three = zur_common::f143_from_f32(1, 3.0f);
  EXPECT_EQ(*image, (Bytes{three, 0xFF, three, 0xFF}));
}

TEST(DiagnosticPackBindings, FailuresOfEveryKind) {
  struct Case {
    std::string name;
    std::vector<Binding> bindings;
    std::string error;
  };
  PackFixture f;
  Binding unknown{"y", "f32", {1}, {}};
  Binding no_slice = f.x;
  // The last slice is the one on tile 3, so the shard with row 0 loses its place in the image
  // while row 1 keeps its own.
  no_slice.slices.pop_back();
  Binding short_slice = f.x;
  // Twelve bytes hold three F32 elements; the fourth of row 0 would need bytes 12 to 15 of the
  // slice.
  short_slice.slices[1].length = 12;
  const Case cases[] = {
      {"no tensor of the binding's name", {f.w, unknown}, "diagnostic metadata for y is missing"},
      {"no slice for a shard", {no_slice}, "binding slice for x shard is missing"},
      {"element past its slice", {short_slice}, "logical element exceeds binding x shard"},
      {"the first binding's failure wins", {unknown, no_slice}, "diagnostic metadata for y is missing"},
  };
  // All cases share the unchanged tensors and values of the fixture, so the bindings alone cause
  // each error. The fixture may be altered only after this loop.
  for (const Case& c : cases) {
    auto image = dx::pack_bindings(c.bindings, f.tensors, f.values);
    ASSERT_FALSE(image.has_value()) << c.name;
    EXPECT_EQ(image.error().message, c.error) << c.name;
  }
  // Only row 1 is stored: element 0 of row 0 is the first missing one.
  f.tensors[0].shards.erase(f.tensors[0].shards.begin());
  // Both slices are still present here, so the lookup of slices succeeds and the error comes from
  // the elements themselves: the remaining shard holds elements 4 to 7 only.
  auto partial = dx::pack_bindings(std::vector<Binding>{f.x}, f.tensors, f.values);
  ASSERT_FALSE(partial.has_value());
  EXPECT_EQ(partial.error().message, "binding x does not store logical element 0");
}

TEST(DiagnosticPackInputs, WeightsThenInputsAndTheFirstFailureStops) {
  PackFixture f;
  zur_package::Application app;
  app.weights = {f.w};
  app.inputs = {f.x};
  auto packed = dx::pack_inputs(app, f.tensors, f.values);
  ASSERT_TRUE(packed.has_value());
  // Weights and inputs become two separate images: 8 bytes for the padded "w", and 24 + 16 = 40
  // for "x" with its gap.
  EXPECT_EQ(packed->weights.size(), 8u);
  EXPECT_EQ(packed->inputs.size(), 40u);
  // Both lists now fail, each with its own name in the message, so the name reported shows which
  // list was packed first.
  app.weights = {Binding{"v", "f32", {1}, {}}};
  app.inputs = {Binding{"u", "f32", {1}, {}}};
  auto failed = dx::pack_inputs(app, f.tensors, f.values);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "diagnostic metadata for v is missing");
}

// A graph of a host input "x" [2, 16] (F8F143 at scale -1) and a parameter
// "w" [16, 8] (F16), with row-major single-shard tensors and bindings.
struct PrepareFixture {
  zur_codegen::graph::ComputeGraph graph;
  std::vector<dx::DiagnosticTensor> tensors;
  zur_package::Application app;

  PrepareFixture() {
    // The graph assigns the value ids, and the tensors below take x.index and w.index from it.
    // Fixed numbers there would break as soon as the order of these two calls changed.
    const auto x = *graph.host_input("x", {2, 16});
    const auto w = *graph.parameter("w", {16, 8});
    tensors.push_back(tensor({2, 16}, f8(-1), {shard({2, 16}, f8(-1), row_major(), {{0, 2, 2}, {0, 16, 16}})}, "x",
                             x.index));
    tensors.push_back(
        tensor({16, 8}, f16(), {shard({16, 8}, f16(), row_major(), {{0, 16, 16}, {0, 8, 8}}, 1)}, "w", w.index));
    // The lengths follow from shape and precision: 2 * 16 elements of one byte are 32, and 16 * 8
    // halves are 256.
    app.inputs = {Binding{"x", "f8f143", {2, 16}, {RegionSlice{0, 0x60000, 0, 32}}}};
    app.weights = {Binding{"w", "f16", {16, 8}, {RegionSlice{1, 0x60000, 0, 256}}}};
  }
};

// The last argument selects unrounded values when true. Both runs draw the same numbers, so the
// raw run supplies the inputs from which the rounded run's values are computed.
TEST(DiagnosticPrepareInputs, SeededScaledAndRoundedToTheStoredPrecision) {
  PrepareFixture f;
  auto raw = dx::prepare_inputs(f.graph, f.app, f.tensors, true);
  auto rounded = dx::prepare_inputs(f.graph, f.app, f.tensors, false);
  ASSERT_TRUE(raw.has_value() && rounded.has_value());
  ASSERT_EQ(raw->values.size(), 2u);
  for (const auto& input : f.graph.inputs) {
    // Mixing the value index into the seed gives "x" and "w" different streams, and lets a value
    // be recomputed from its index and k alone.
    const std::uint64_t seed = 0x444941474E4F5354ull ^ input.value.index;
    const bool parameter = input.kind == zur_codegen::graph::GraphInputKind::Parameter;
    // For the parameter, 16 is the first extent of "w", so the factor is 1 / 4 = 0.25, equal to
    // the fixed one of the host input.
    const float scale = parameter ? 1.0f / std::sqrt(16.0f) : 0.25f;
    const auto& raw_values = raw->values.at(input.value).values;
    const auto& rounded_values = rounded->values.at(input.value).values;
    EXPECT_EQ(raw->values.at(input.value).shape, input.shape.dims);
    for (std::uint64_t k = 0; k < input.shape.elements(); ++k) {
      EXPECT_EQ(raw_values[k], quorvel::gaussian(seed, k) * scale) << input.name << k;
      // Encoding and decoding again gives the nearest stored value, in the precision of each
      // tensor: half for "w", F8F143 at scale -1 for "x".
      const float expected = parameter ? dx::float_from_half(dx::half_from_float(raw_values[k]))
                                       : dx::float_from_f143(zur_common::f143_from_f32(-1, raw_values[k]), -1);
      EXPECT_EQ(rounded_values[k], expected) << input.name << k;
    }
  }
  // The images hold the rounded values in their encodings.
  EXPECT_EQ(rounded->inputs[3], zur_common::f143_from_f32(-1, rounded->values.begin()->second.values[3]));
  EXPECT_EQ(rounded->weights.size(), 256u);
}

TEST(DiagnosticPrepareInputs, SameMapsAndImagesForAnyThreadCount) {
  PrepareFixture f;
  for (int i = 0; i < 6; ++i) {
    // Six more parameters give the preparation independent work to divide. Each takes 4 * 32 * 4 =
    // 512 bytes, so the weights image has 256 + 6 * 512 = 3328 bytes.
    const auto v = *f.graph.parameter("p" + std::to_string(i), {4, 32});
    f.tensors.push_back(tensor({4, 32}, f32(), {shard({4, 32}, f32(), row_major(), {{0, 4, 4}, {0, 32, 32}}, 2)},
                               "p" + std::to_string(i), v.index));
    f.app.weights.push_back(Binding{"p" + std::to_string(i), "f32", {4, 32}, {RegionSlice{2, 0x60000, 0, 512}}});
  }
  // The arena caps how many threads can work on TBB tasks started inside the call. The comparisons
  // below are exact, so neither a value nor its place in an image may depend on scheduling.
  auto one = tbb::task_arena(1).execute([&] { return dx::prepare_inputs(f.graph, f.app, f.tensors, false); });
  auto eight = tbb::task_arena(8).execute([&] { return dx::prepare_inputs(f.graph, f.app, f.tensors, false); });
  ASSERT_TRUE(one.has_value() && eight.has_value());
  EXPECT_EQ(one->values, eight->values);
  EXPECT_EQ(one->weights, eight->weights);
  EXPECT_EQ(one->inputs, eight->inputs);
}

TEST(DiagnosticPrepareInputs, AnInputWithoutMetadataIsNamed) {
  PrepareFixture f;
  // This removes the metadata of "x" while the graph and the application still name it.
  f.tensors.erase(f.tensors.begin());
  auto prepared = dx::prepare_inputs(f.graph, f.app, f.tensors, false);
  ASSERT_FALSE(prepared.has_value());
  EXPECT_EQ(prepared.error().message, "diagnostic metadata for x is missing");
}

}  // namespace

}  // namespace diagnostic_pack_bindings_test
