// The stress builders' packages read without a device: the base pattern's
// fixed rows, spans and bindings, and the randomized patterns' validation,
// reproducibility and region bounds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "quorvel/exchange_stress/base/build.hpp"
#include "quorvel/exchange_stress/build.hpp"
#include "zur-common/testing/fake_sdk.hpp"
#include "zur-exchange/topology.hpp"

namespace exchange_stress_build_test {

namespace {

using namespace quorvel::exchange_stress;

zur_elf::Toolchain toolchain() { return zur_elf::Toolchain::from_sdk(zur_common::testing::built_sdk()); }
std::filesystem::path runtime_source() { return zur_common::testing::source_dir() / "device/static_runtime.S"; }

// Built on the first call and shared by the tests that use it. A failed build is reported only in
// the test that came first; the empty package returned then makes the later size assertions fail
// instead of letting a test index into missing rows. EXPECT is used because ASSERT cannot return
// from a lambda that yields a value.
const StressPackage& base_package() {
  static const StressPackage package = [] {
    auto built = base::build(toolchain(), runtime_source());
    EXPECT_TRUE(built.has_value()) << (built ? "" : built.error().message);
    return built ? std::move(*built) : StressPackage{};
  }();
  return package;
}

TEST(ExchangeStressBase, RowsFollowEachOtherFromTheTestRegion) {
  const auto& package = base_package();
  ASSERT_EQ(package.rows.size(), 16U);
  std::uint32_t cursor = 0x5C000;
  for (std::size_t i = 0; i < package.rows.size(); ++i) {
    const auto& row = package.rows[i];
    EXPECT_EQ(row.start, cursor) << i;
    // Two neighbouring rows belong to each case: rows 0 and 1 to case 0, up to rows 14 and 15 for
    // case 7.
    EXPECT_EQ(row.case_index, i / 2);
    std::size_t longest = 0;
    // The tiles' programs in a row may differ in length, and the row's extent is set by the
    // longest one.
    for (const auto& [tile, words] : row.programs) longest = std::max(longest, words.size());
    EXPECT_EQ(row.end, row.start + 4 * longest);
    // Tile 1 takes part only as the partner of the paired cases.
    const bool paired = (i / 2) % 4 == 2;
    // Holds for cases 2 and 6, which are rows 4, 5, 12 and 13.
    EXPECT_EQ(row.programs.contains(1), paired) << i;
    // The next row starts at the next multiple of 8. A longest program of nine words at 0x5C000
    // would end at 0x5C024 and put the next row at 0x5C028.
    cursor = (row.end + 7) & ~7U;
  }
  EXPECT_TRUE(package.transfers.empty());
  EXPECT_EQ(package.active_tiles, 4);
}

TEST(ExchangeStressBase, SpansAndOutputsCarryTheFirstBlockOfEveryReceiver) {
  const auto& package = base_package();
  ASSERT_EQ(package.expected.size(), 14U);
  // Pairs of logical tile and case, ordered by case and then by tile. The order matters, because
  // position i here is also the index of the span and of its output.
  const std::vector<std::pair<std::uint16_t, std::uint32_t>> receivers = {
      {2, 0}, {2, 1}, {3, 1}, {2, 2}, {3, 2}, {0, 3}, {2, 3}, {2, 4}, {2, 5}, {3, 5}, {2, 6}, {3, 6}, {0, 7}, {2, 7}};
  const auto topology = zur_exchange::Topology::z600();
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    const auto& span = package.expected[i];
    const auto [tile, c] = receivers[i];
    EXPECT_EQ(span.tile, tile) << i;
    // A step of 0x200 bytes is exactly the 128 words checked below, so the blocks of successive
    // cases touch without overlapping. Two receivers of one case use the same address on different
    // tiles.
    EXPECT_EQ(span.address, 0x60000U + c * 0x200U) << i;
    ASSERT_EQ(span.words.size(), 128U);
    for (std::uint32_t w = 0; w < 128; ++w) {
      // The case number is mixed in from bit 16 up, so a block left over from another case differs
      // in every word.
      ASSERT_EQ(span.words[w], (w * 0x9E3779B9U) ^ 0xA5310000U ^ (c * 0x10000U));
    }
    // The readback outputs start at index 1, after the package's own output; at() throws if one is
    // absent.
    const auto& binding = package.application.outputs.at(1 + i);
    EXPECT_EQ(binding.name, fmt::format("exchange-result-{}", i));
    EXPECT_EQ(binding.precision, "u32");
    ASSERT_EQ(binding.slices.size(), 1U);
    // Spans name logical tiles while bindings name physical ones, so the number has to go through
    // the topology before comparing.
    EXPECT_EQ(binding.slices[0].tile, *topology.physical(tile));
    EXPECT_EQ(binding.slices[0].address, span.address);
    EXPECT_EQ(binding.slices[0].length, 512U);
  }
  // Worked by hand for word 1 of case 0, as a check that does not rest on the loop's formula:
  // 0x9E3779B9 ^ 0xA5310000 = 0x3B0679B9.
  EXPECT_EQ(package.expected[0].words[1], 0x3B0679B9U);
}

RandomStressOptions small(std::uint64_t seed, std::uint16_t tiles) {
  return RandomStressOptions{.seed = seed,
                             .active_tiles = tiles,
                             .cases = 6,
                             .max_words = 64,
                             .max_transfers = 4,
                             .max_compute_delay = 16,
                             .overlap = false,
                             .loopback = false};
}

// Each case keeps every bad option except those whose checks come earlier, so the message returned
// shows which check runs next.
TEST(ExchangeStressRandomBuild, RefusesBadOptionsInOrderBeforeAnyDraw) {
  struct Case {
    RandomStressOptions options;
    std::string message;
  };
  // Overlap is on so that the three-tile rule applies; without it the case with two tiles would go
  // on to the next check.
  RandomStressOptions all_bad{.seed = 0, .active_tiles = 1, .cases = 0, .max_words = 0, .max_transfers = 0,
                              .max_compute_delay = 0, .overlap = true, .loopback = false};
  // Takes the options by value, so all_bad stays as it is and changes do not add up from case to
  // case. That is why the later lambdas repeat the earlier corrections.
  auto step = [](RandomStressOptions o, auto change) {
    change(o);
    return o;
  };
  const std::vector<Case> cases = {
      {all_bad, "exchange stress requires 2..=1472 active tiles"},
      {step(all_bad, [](auto& o) { o.active_tiles = 1473; }), "exchange stress requires 2..=1472 active tiles"},
      {step(all_bad, [](auto& o) { o.active_tiles = 2; }),
       "the exchange overlap sweep requires at least three active tiles"},
      {step(all_bad, [](auto& o) { o.active_tiles = 3; }), "--exchange-cases must be nonzero"},
      {step(all_bad, [](auto& o) { o.active_tiles = 3, o.cases = 1, o.max_words = 4149; }),
       "--exchange-max-words must be in 1..=4148"},
      {step(all_bad, [](auto& o) { o.active_tiles = 3, o.cases = 1, o.max_words = 1; }),
       "--exchange-max-transfers must be nonzero"},
      {step(all_bad, [](auto& o) { o.active_tiles = 3, o.cases = 1, o.max_words = 1, o.max_transfers = 1; }),
       "--exchange-compute-delay must be nonzero"},
  };
  for (const Case& c : cases) {
    auto built = build(c.options, toolchain(), runtime_source());
    ASSERT_FALSE(built.has_value()) << c.message;
    EXPECT_EQ(built.error().message, c.message);
  }
}

TEST(ExchangeStressRandomBuild, SameArgumentsGiveTheSamePackageAndRowsStayInTheirRegion) {
  for (const bool loopback : {false, true}) {
    auto options = small(21, 8);
    options.loopback = loopback;
    auto first = build(options, toolchain(), runtime_source());
    auto again = build(options, toolchain(), runtime_source());
    ASSERT_TRUE(first.has_value()) << first.error().message;
    ASSERT_TRUE(again.has_value());
    // Application, transfers and rows are compared separately, so a failure shows which part
    // depends on something other than the arguments.
    EXPECT_EQ(first->application, again->application);
    EXPECT_EQ(first->transfers, again->transfers);
    EXPECT_EQ(first->rows, again->rows);
    EXPECT_TRUE(first->expected.empty());
    options.seed = 22;
    auto other = build(options, toolchain(), runtime_source());
    ASSERT_TRUE(other.has_value());
    EXPECT_NE(first->transfers, other->transfers);
    for (const auto& row : first->rows) {
      EXPECT_GE(row.start, 0x5C000U);
      // A row may end exactly at 0x60000, where the usual receive region begins, but not beyond
      // it.
      EXPECT_LE(row.end, 0x60000U);
      EXPECT_EQ(row.start % 8, 0U);
    }
    for (const auto& t : first->transfers) {
      for (std::size_t i = 0; i < t.destinations.size(); ++i) {
        EXPECT_EQ(t.addresses[i] % 4, 0U);
        // With loopback on, odd cases receive in a region of their own and even cases stay in the
        // usual one.
        if (loopback && t.case_index % 2 == 1) {
          EXPECT_GE(t.addresses[i], 0x98000U);
          // The bound is on the end of the data, not its start: a transfer of 64 words takes 0x100
          // bytes and can start no later than 0x9FF00.
          EXPECT_LE(t.addresses[i] + 4 * t.words, 0xA0000U);
        } else {
          EXPECT_GE(t.addresses[i], 0x60000U);
          EXPECT_LE(t.addresses[i] + 4 * t.words, 0x65000U);
        }
      }
      if (loopback) {
        // In loopback packages the sending tile is also a receiver and comes first in the
        // destination list.
        EXPECT_EQ(t.destinations.front(), t.source);
      }
    }
  }
}

TEST(ExchangeStressRandomBuild, HubModeAlternatesAndOverlapFollowsTheSweepOrder) {
  auto options = small(5, 6);
  options.cases = 1;
  auto hub = build(options, toolchain(), runtime_source());
  ASSERT_TRUE(hub.has_value()) << hub.error().message;
  ASSERT_EQ(hub->transfers.size(), 4U);
  // Transfer 0 sends to the centre, so its only destination names the hub tile; the size assertion
  // above makes this index valid.
  const std::uint16_t centre = hub->transfers[0].destinations[0];
  for (std::size_t i = 0; i < hub->transfers.size(); ++i) {
    if (i % 2 == 0) {
      EXPECT_EQ(hub->transfers[i].destinations, std::vector<std::uint16_t>{centre});
    } else {
      EXPECT_EQ(hub->transfers[i].source, centre);
    }
  }
  options.cases = 4;
  options.overlap = true;
  auto overlap = build(options, toolchain(), runtime_source());
  ASSERT_TRUE(overlap.has_value()) << overlap.error().message;
  // The overlap sweep has two transfers per case, whatever max_transfers allows, so case c owns
  // entries 2c and 2c + 1.
  ASSERT_EQ(overlap->transfers.size(), 8U);
  for (std::uint32_t c = 0; c < 4; ++c) {
    const auto& first = overlap->transfers[2 * c];
    const auto& second = overlap->transfers[2 * c + 1];
    // [A, B] in even cases, [B, A] in odd ones: A's receiver is B's source.
    const auto& a = c % 2 == 0 ? first : second;
    const auto& b = c % 2 == 0 ? second : first;
    // In case 0 A is entry 0 and B entry 1; in case 1 A is entry 3 and B entry 2.
    EXPECT_EQ(a.destinations, std::vector<std::uint16_t>{b.source}) << c;
    EXPECT_EQ(a.words, b.words);
  }
}

// The region from 0x5C000 to 0x60000 holds 2048 slots of eight bytes, and rows start on such
// slots, so 4000 cases cannot fit even with one short row each. One-word single transfers keep the
// data small, so the row region is the limit that is met.
TEST(ExchangeStressRandomBuild, AFullRowRegionNamesTheCasesAskedFor) {
  auto options = small(1, 64);
  options.cases = 4000;
  options.max_words = 1;
  options.max_transfers = 1;
  auto built = build(options, toolchain(), runtime_source());
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().message, "4000 stress cases exceed the exchange-row test region");
}

}  // namespace

}  // namespace exchange_stress_build_test
