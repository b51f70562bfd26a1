// The "delta" stress package read without a device: every tile's recording
// row around its plan words, the five readback spans with their outputs, and
// the one row region.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "quorvel/exchange_stress/delta/build.hpp"
#include "zur-common/testing/fake_sdk.hpp"
#include "zur-exchange/topology.hpp"

namespace {

namespace qes = quorvel::exchange_stress;

// Shared by both tests and built once. If the build fails, the caller gets an empty package and
// stops at its size assertions.
const qes::StressPackage& delta_package() {
  static const qes::StressPackage package = [] {
    auto built = qes::delta::build(zur_elf::Toolchain::from_sdk(zur_common::testing::built_sdk()),
                                   zur_common::testing::source_dir() / "device/static_runtime.S");
    EXPECT_TRUE(built.has_value()) << (built ? "" : built.error().message);
    return built ? std::move(*built) : qes::StressPackage{};
  }();
  return package;
}

// These ten words open every tile's program; the offset of 10 used to cut out the plan words below
// depends on this length.
const std::vector<std::uint32_t> kDeltaRowPrefix = {0x41800003, 0x19000008, 0x430080A2, 0x430080A8, 0x19170000,
                                                    0x410000A2, 0x4F10F000, 0x410000A8, 0x4F10F001, 0x40A00000};
// These five words close every program. The last one, 0x43A00000, is the RETURN that must not
// appear among the plan words.
const std::vector<std::uint32_t> kDeltaRowSuffix = {0x410000A2, 0x4F10F002, 0x410000A8, 0x4F10F003, 0x43A00000};

TEST(ExchangeStressDelta, EveryTileRecordsAroundItsPlanWordsInTheOneRow) {
  const auto& package = delta_package();
  ASSERT_EQ(package.rows.size(), 1U);
  const auto& row = package.rows[0];
  EXPECT_EQ(row.case_index, std::optional<std::uint32_t>(0));
  EXPECT_EQ(row.start, 0x5C000U);
  const std::size_t tiles = zur_exchange::Topology::z600().tile_count();
  // Every tile of the topology has a program, although only three count as active at the end of
  // this test.
  ASSERT_EQ(row.programs.size(), tiles);
  std::size_t longest = 0;
  for (const auto& [tile, words] : row.programs) {
    longest = std::max(longest, words.size());
    // Ten prefix and five suffix words are the least a program can hold. Stopping here keeps the
    // comparisons and the iterator range below from running outside a shorter vector.
    ASSERT_GE(words.size(), 15U) << tile;
    EXPECT_TRUE(std::equal(kDeltaRowPrefix.begin(), kDeltaRowPrefix.end(), words.begin())) << tile;
    // Compared from the back, which ties the suffix to the program's end however many plan words
    // come before it.
    EXPECT_TRUE(std::equal(kDeltaRowSuffix.rbegin(), kDeltaRowSuffix.rend(), words.rbegin())) << tile;
    const std::vector<std::uint32_t> middle(words.begin() + 10, words.end() - 5);
    // Only the sender and the two receivers have plan words; their RETURN
    // gives way to the suffix, so the row returns exactly once.
    EXPECT_EQ(middle.empty(), tile > 2) << tile;
    EXPECT_THAT(middle, ::testing::Not(::testing::Contains(0x43A00000U))) << tile;
    // Stops at the first failing tile, since a fault common to all programs would otherwise be
    // reported once per tile.
    if (::testing::Test::HasFailure()) break;
  }
  // A tile without plan words has exactly 15, so this shows that at least one program carries
  // some.
  EXPECT_GT(longest, 15U);
  EXPECT_EQ(row.end, 0x5C000U + 4 * longest);
  EXPECT_TRUE(package.transfers.empty());
  EXPECT_EQ(package.active_tiles, 3);
}

TEST(ExchangeStressDelta, FiveSpansReadTheRecordsAndTheReceivedWordsBack) {
  const auto& package = delta_package();
  std::vector<std::uint32_t> received;
  for (std::uint32_t j = 0; j < 16; ++j) received.push_back(0x12340000U + j);
  // Spans are ordered by tile and then by address. In the receivers' records, 0x60040 is the
  // address just past the sixteen words at 0x60000.
  const std::vector<qes::ExpectedSpan> expected = {
      {0, 0x70000, {8, 8, 8, 0x65040}},
      {1, 0x60000, received},
      {1, 0x70000, {8, 8, 0x60040, 8}},
      {2, 0x60000, received},
      {2, 0x70000, {8, 8, 0x60040, 8}},
  };
  EXPECT_EQ(package.expected, expected);
  const auto topology = zur_exchange::Topology::z600();
  // Output 0 is the package's own completion output; ours follow it.
  ASSERT_EQ(package.application.outputs.size(), expected.size() + 2);
  std::vector<std::uint8_t> output;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& binding = package.application.outputs[1 + i];
    EXPECT_EQ(binding.name, fmt::format("exchange-result-{}", i));
    ASSERT_EQ(binding.slices.size(), 1U);
    EXPECT_EQ(binding.slices[0].tile, *topology.physical(expected[i].tile));
    EXPECT_EQ(binding.slices[0].address, expected[i].address);
    EXPECT_EQ(binding.slices[0].length, 4 * expected[i].words.size());
    for (const std::uint32_t w : expected[i].words) {
      // The host output is the spans' words in order, low byte first, with no gap between spans.
      // It is made from the expected words, so the check below covers layout and report, not a
      // device run.
      for (int b = 0; b < 4; ++b) output.push_back(static_cast<std::uint8_t>(w >> (8 * b)));
    }
  }
  std::ostringstream err;
  ASSERT_TRUE(qes::validate_readbacks(package, output, err).has_value());
  // The word count is the sum over the spans: 4 + 16 + 4 + 16 + 4 = 44.
  EXPECT_EQ(err.str(), "exchange hardwareReadback=PASS spans=5 words=44\n");
}

}  // namespace
