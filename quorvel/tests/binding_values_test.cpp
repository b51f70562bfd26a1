// Finding output bindings in the output image, counting the tiles of the
// graph output, and reading profile counters: offsets, the first match, and
// every refusal with its exact text.
#include "quorvel/binding_values.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "quorvel/output_binding.hpp"

namespace {

using zur_package::Binding;
using zur_package::RegionSlice;

// Slices differ between tests in host offset, length and tile; the tile defaults to 0 because it
// matters only to the tile count tests.
RegionSlice output_slice(std::uint64_t host_offset, std::uint64_t length, std::uint32_t tile = 0) {
  RegionSlice s;
  s.host_offset = host_offset;
  s.length = length;
  s.tile = tile;
  return s;
}

// The third field stays {1} however many slices are passed, so the cases vary only in names and
// slices.
Binding u32_binding(std::string name, std::vector<RegionSlice> slices) {
  return Binding{std::move(name), "u32", {1}, std::move(slices)};
}

TEST(OutputBindingTest, OffsetsAreTheSizesOfTheBindingsBefore) {
  // Sizes: 24 (largest slice end, not the sum), 0 (no slices), 8.
  const std::vector<Binding> outputs{
      u32_binding("output.0", {output_slice(16, 8), output_slice(0, 4)}),
      u32_binding("empty", {}),
      u32_binding("profile.start-cycle", {output_slice(4, 4)}),
      u32_binding("profile.end-cycle", {output_slice(0, 4)}),
      u32_binding("output.0", {output_slice(0, 4)}),
  };
  struct Case {
    const char* name;
    std::uint64_t offset;
    std::size_t index;
  };
  // A size is the largest host_offset + length among a binding's slices. "output.0" gives max(16 +
  // 8, 0 + 4) = 24, and "empty" adds nothing, so "profile.start-cycle" also starts at 24. That
  // binding's single 4-byte slice begins at 4, so its size is 8 and the next offset is 32.
  for (const Case& c : {Case{"output.0", 0, 0}, Case{"empty", 24, 1}, Case{"profile.start-cycle", 24, 2},
                        Case{"profile.end-cycle", 32, 3}}) {
    SCOPED_TRACE(c.name);
    // The result points into the vector, which must outlive it; the address comparison below would
    // fail for a copy.
    auto found = quorvel::output_binding(outputs, c.name);
    ASSERT_TRUE(found.has_value()) << found.error().message;
    EXPECT_EQ(found->offset, c.offset);
    // The first binding of the name wins.
    EXPECT_EQ(found->binding, &outputs[c.index]);
  }
  auto missing = quorvel::output_binding(outputs, "output.1");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "package has no output.1 output binding");
}

TEST(OutputBindingTest, OffsetOverflowIsRefused) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // "a" ends at kMax - 8 + 8 = kMax, the largest value that fits, so its size is valid. Adding the
  // 4 bytes of "b" to that is what overflows.
  const std::vector<Binding> outputs{u32_binding("a", {output_slice(kMax - 8, 8)}),
                                     u32_binding("b", {output_slice(0, 4)}), u32_binding("c", {})};
  // The first binding still has offset 0; the overflow is met on the way past "b".
  EXPECT_TRUE(quorvel::output_binding(outputs, "a").has_value());
  // "b" starts at exactly kMax. Its own end would not fit, but a lookup adds up just the sizes
  // before the named binding.
  EXPECT_TRUE(quorvel::output_binding(outputs, "b").has_value());
  // "c" exists and has no slices, yet it is refused because its offset would be kMax + 4.
  auto r = quorvel::output_binding(outputs, "c");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "host output binding offset overflow");
}

TEST(BindingTileCountTest, CountsDistinctTilesOfTheGraphOutput) {
  const std::vector<Binding> outputs{
      u32_binding("profile.cycles", {output_slice(0, 4, 1), output_slice(4, 4, 2), output_slice(8, 4, 3)}),
      u32_binding("output.0",
                  {output_slice(0, 8, 7), output_slice(8, 8, 5), output_slice(16, 8, 7), output_slice(24, 8, 900)}),
  };
  // Tile 7 holds two slices and counts once, so the four slices give 3. Tile 900 shows that the
  // result is a count and not the highest tile number.
  EXPECT_EQ(quorvel::binding_tile_count(outputs), std::uint16_t{3});
  // Just "profile.cycles" is left in this span; its three tiles do not stand in for the missing
  // graph output.
  auto missing = quorvel::binding_tile_count(std::span(outputs).first(1));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "package has no output.0 output binding");

  // 65,535 tiles fit 16 bits; one more does not.
  for (std::uint32_t tiles : {65535u, 65536u}) {
    std::vector<RegionSlice> slices;
    // Each slice gets a tile of its own, so the number of distinct tiles equals the number of
    // slices.
    for (std::uint32_t t = 0; t < tiles; ++t) slices.push_back(output_slice(4 * std::uint64_t{t}, 4, t));
    const std::vector<Binding> wide{u32_binding("output.0", std::move(slices))};
    auto count = quorvel::binding_tile_count(wide);
    if (tiles == 65535) {
      EXPECT_EQ(count, std::uint16_t{65535});
      continue;
    }
    ASSERT_FALSE(count.has_value());
    EXPECT_EQ(count.error().message, "binding tile count exceeds u16");
    // The conversion error is kept as the source of the outer error. The assertion has to stop the
    // test here, since the next line dereferences the pointer.
    ASSERT_NE(count.error().source, nullptr);
    EXPECT_EQ(count.error().source->message, "out of range integral type conversion attempted");
  }
}

TEST(BindingU32ValuesTest, ReadsOneCounterPerSliceAtTheBindingOffset) {
  // "output.0" occupies 8 bytes, so the counters start at byte 8.
  const std::vector<Binding> outputs{
      u32_binding("output.0", {output_slice(0, 8)}),
      u32_binding("profile.end-cycle", {output_slice(4, 4), output_slice(0, 4)}),
      u32_binding("profile.none", {}),
  };
  // Counters are little-endian: bytes 8 to 11 give 0x04030201 and bytes 12 to 15 give 0xDEADBEEF.
  const std::vector<std::uint8_t> image{0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x02, 0x03, 0x04, 0xEF, 0xBE, 0xAD, 0xDE};
  auto values = quorvel::binding_u32_values(outputs, image, "profile.end-cycle");
  ASSERT_TRUE(values.has_value()) << values.error().message;
  // Values follow the order of the slices, not of their offsets: the slice at 4 is listed first,
  // so the word at 8 + 4 = 12 comes first.
  EXPECT_EQ(*values, (std::vector<std::uint32_t>{0xDEADBEEF, 0x04030201}));
  // A binding without slices is found and yields an empty list, unlike a missing name, which is an
  // error.
  auto none = quorvel::binding_u32_values(outputs, image, "profile.none");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST(BindingU32ValuesTest, Refusals) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  const std::vector<std::uint8_t> image(16, 0);
  struct Case {
    const char* name;
    std::vector<Binding> outputs;
    std::string message;
  };
  // Both overflow cases would wrap to a range inside the 16-byte image: 8 + (kMax - 4) becomes 3,
  // and kMax - 2 + 4 becomes 1. A bounds check after wrapped arithmetic would therefore accept
  // them. In the other slice cases the first slice is valid and the second causes the refusal: a
  // length of 8, then an end at 13 + 4 = 17.
  const Case cases[] = {
      {"missing", {u32_binding("output.0", {})}, "package has no profile.cycles output binding"},
      {"not a word",
       {u32_binding("profile.cycles", {output_slice(0, 4), output_slice(4, 8)})},
       "profile binding profile.cycles contains a non-u32 slice"},
      {"position overflows",
       {u32_binding("output.0", {output_slice(0, 8)}), u32_binding("profile.cycles", {output_slice(kMax - 4, 4)})},
       "profile offset overflow"},
      {"end overflows", {u32_binding("profile.cycles", {output_slice(kMax - 2, 4)})}, "profile offset overflow"},
      {"past the image",
       {u32_binding("profile.cycles", {output_slice(0, 4), output_slice(13, 4)})},
       "profile binding profile.cycles exceeds host output"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = quorvel::binding_u32_values(c.outputs, image, "profile.cycles");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.message);
  }
  // The last whole word of the image is still read.
  const std::vector<Binding> at_end{u32_binding("profile.cycles", {output_slice(12, 4)})};
  // Here 12 + 4 equals the image size of 16, so the end bound is inclusive.
  EXPECT_EQ(quorvel::binding_u32_values(at_end, image, "profile.cycles"), std::vector<std::uint32_t>{0});
}

}  // namespace
