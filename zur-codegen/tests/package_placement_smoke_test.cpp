// Both exchange heuristics on the placed mlp-smoke program at 64 tiles: the
// mapping model prices the real program and returns a permutation only when
// it beats the identity; the placement improvement either keeps the given
// placement or returns the evaluated offset's placement with its lowering.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "zur-codegen/exchange/lower_exchanges_cached.hpp"
#include "zur-codegen/package/placement/improve_exchange_placement.hpp"
#include "zur-codegen/package/placement/model_mapping.hpp"
#include "zur-codegen/place/place_with_offset.hpp"
#include "zur-codegen/tests/exchange_schedule_test_support.hpp"
#include "zur-codegen/tests/exchange_smoke_programs.hpp"
#include "zur-common/log.hpp"
#include "zur-common/testing/logged_events.hpp"

namespace {

namespace placement = zur_codegen::package::placement;
using zur_codegen::exchange::reuse::ExchangeScheduleCache;

// Collects what the placement code logs at debug level while run executes. The tests read scores
// and decisions from this text.
std::string smoke_log(const std::function<void()>& run) {
  return zur_common::testing::logged_text("zur_codegen::package::placement=debug", run);
}

// The search resumes one character after each hit rather than after the whole match, and ends when
// find gives npos.
std::size_t occurrences(const std::string& log, const std::string& text) {
  std::size_t count = 0;
  for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
  return count;
}

// The text after " name=" up to the next space or line end.
std::string field_of(const std::string& log, const std::string& name) {
  // The leading space keeps a name from matching the tail of a longer one: "cycles" does not hit "
  // baseline_cycles=". The first hit in the log wins, so a caller that means a later line must cut
  // the log first.
  const auto at = log.find(" " + name + "=");
  if (at == std::string::npos) return "";
  const auto start = at + name.size() + 2;
  // When the value ends the log, find_first_of gives npos; npos - start is at least what is left,
  // so substr stops at the end of the text.
  return log.substr(start, log.find_first_of(" \n", start) - start);
}

TEST(ExchangeHeuristicsOnMlpSmoke, TheMappingModelPricesTheProgram) {
  const auto& placed = exchange_smoke::placed(exchange_smoke::Workload::Mlp, 64);
  // Starts as an error, so a callback that never ran fails the assertion below with "not run".
  std::expected<placement::ModelledMapping, zur_codegen::package::PackageBuildError> searched =
      std::unexpected(zur_codegen::package::PackageBuildError::invalid("not run"));
  const std::string log =
      smoke_log([&] { searched = placement::model_mapping(placed.program, placed.placement, true); });
  ASSERT_TRUE(searched.has_value()) << searched.error().message();
  EXPECT_GT(searched->cycles, 0u);
  const std::string candidates = field_of(log, "candidates");
  EXPECT_EQ(candidates, std::to_string(occurrences(log, "modelled tile mapping ")));
  EXPECT_NE(candidates, "0");
  // A missing field comes back as "", on which stoull throws, so the test fails instead of
  // comparing a made-up zero.
  const std::uint64_t baseline = std::stoull(field_of(log, "baseline_cycles"));
  const std::uint64_t best = std::stoull(field_of(log, "candidate_cycles"));
  // The comparison is strict: a candidate that only ties with the baseline must not be returned as
  // a mapping.
  EXPECT_EQ(searched->mapping.has_value(), best < baseline);
  if (searched->mapping) {
    // Sorting a copy and comparing it with 0..63 shows that no tile is missing or used twice.
    std::vector<std::uint16_t> sorted = *searched->mapping;
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::uint16_t> identity(64);
    std::iota(identity.begin(), identity.end(), std::uint16_t{0});
    EXPECT_EQ(sorted, identity);
  }

  const auto identity_only = placement::model_mapping(placed.program, placed.placement, false);
  ASSERT_TRUE(identity_only.has_value());
  EXPECT_FALSE(identity_only->mapping.has_value());
  // Without a winning mapping the search reports the identity's price, which is the price the call
  // without a search gives.
  if (!searched->mapping) {
    EXPECT_EQ(identity_only->cycles, searched->cycles);
  }
}

TEST(ExchangeHeuristicsOnMlpSmoke, ThePlacementImprovementReturnsAConsistentPair) {
  const auto& placed = exchange_smoke::placed(exchange_smoke::Workload::Mlp, 64);
  const auto topology = schedule_test::topology_of(64);
  ExchangeScheduleCache cache;
  // This lowering fills the same cache the improvement uses, so the recipe count must be read
  // after it to serve as the baseline.
  const auto given =
      zur_codegen::exchange::lower_exchanges_cached(placed.program, placed.placement, topology, false, cache);
  ASSERT_TRUE(given.has_value()) << given.error().message();
  const auto recipes_before = cache.recipes();
  // The two ranges leave out 0x58000 to 0x586E0. The expected placement below must be computed
  // from this same list, or the two could not be compared.
  const std::vector<zur_codegen::memory::AddressRange> ranges = {{0x50000, 0x58000}, {0x586E0, 0xE7BB0}};

  std::expected<placement::PlacedExchanges, zur_codegen::package::PackageBuildError> improved =
      std::unexpected(zur_codegen::package::PackageBuildError::invalid("not run"));
  const std::string log = smoke_log([&] {
    improved = placement::improve_exchange_placement(placed.program, ranges, topology, placed.placement, *given,
                                                     0x80000, cache);
  });
  ASSERT_TRUE(improved.has_value()) << improved.error().message();
  EXPECT_EQ(cache.recipes(), recipes_before);
  // Its exchanges do meet in memory elements, so every offset is scored.
  EXPECT_EQ(occurrences(log, "scored exchange placement "), 7u);
  if (field_of(log, "accepted") == "true") {
    // Cutting the log here makes field_of read the evaluated candidate's offset, not one from an
    // earlier line.
    const std::string evaluated = log.substr(log.find("evaluated exchange placement candidate"));
    const auto offset = static_cast<std::uint32_t>(std::stoul(field_of(evaluated, "offset")));
    // Placing the program again with the logged offset gives an expectation that does not depend
    // on the returned object.
    const auto expected = zur_codegen::place::place_with_offset(placed.program, ranges, offset);
    ASSERT_TRUE(expected.has_value());
    EXPECT_EQ(improved->placement, *expected);
    EXPECT_EQ(improved->exchanges.phases.size(), given->phases.size());
  } else {
    // On rejection both halves must be the inputs unchanged; a new schedule with the old placement
    // would not fit together.
    EXPECT_EQ(improved->placement, placed.placement);
    EXPECT_EQ(improved->exchanges, *given);
  }
}

}  // namespace
