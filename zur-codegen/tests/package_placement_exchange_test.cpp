// Exchange placement improvement on small placed programs: when it leaves
// the placement alone without trying any offset, which offset it evaluates,
// when it accepts the re-placed storage, that the caller's schedule recipes
// stay as they were, and the events it logs on the way.
#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "zur-codegen/exchange/lower_exchanges_cached.hpp"
#include "zur-codegen/package/placement/improve_exchange_placement.hpp"
#include "zur-codegen/place/exchange/exchange_conflicts.hpp"
#include "zur-codegen/place/place_with_offset.hpp"
#include "zur-codegen/tests/exchange_fixture.hpp"
#include "zur-codegen/tests/exchange_schedule_test_support.hpp"
#include "zur-codegen/tile/exchange_row_layout.hpp"
#include "zur-common/log.hpp"
#include "zur-common/testing/logged_events.hpp"

namespace {

using exchange_fixture::ProgramBuilder;
using zur_codegen::exchange::LoweredExchanges;
using zur_codegen::exchange::reuse::ExchangeScheduleCache;
using zur_codegen::memory::AddressRange;
using zur_codegen::exchange::reuse::ScheduleRecipe;
using zur_codegen::package::placement::improve_exchange_placement;
using zur_codegen::package::placement::PlacedExchanges;
using PhaseId = zur_codegen::low::graph::ExchangePhaseId;

// The first range is 32 KiB long, so the largest offset the tests expect to see scored, 28672, is
// still shorter than it. The gap before the second range is 0x6E0 bytes.
const std::vector<AddressRange> kPlacementRanges = {{0x50000, 0x58000}, {0x586E0, 0xE7BB0}};

// Captures at debug level because the per-offset scores are DEBUG events; at info level the
// evaluation and rejection lines would still appear, but the score lines would be lost.
std::string placement_log(const std::function<void()>& run) {
  return zur_common::testing::logged_text("zur_codegen::package::placement=debug", run);
}

// Two tiles swap 4 KiB each way. With `crowded`, each tile's outgoing and
// incoming data share one 16 KiB memory element.
ProgramBuilder swapping_tiles(bool crowded) {
  ProgramBuilder b(2);
  const auto out0 = b.bytes(0, 16384, 0x60000);
  // 0x62000 falls in the 16 KiB element that starts at 0x60000 and ends at 0x64000, where the
  // outgoing data begins. 0x70000 starts a later element, so the uncrowded form has nothing to
  // improve.
  const auto in0 = b.bytes(0, 16384, crowded ? 0x62000 : 0x70000);
  const auto out1 = b.bytes(1, 16384, 0x60000);
  const auto in1 = b.bytes(1, 16384, crowded ? 0x62000 : 0x70000);
  // Both directions sit in one phase, so each tile sends and receives in the same phase. That is
  // what makes sharing an element between the two costly.
  b.phase({ProgramBuilder::exchange(b.whole(out0), {b.whole(in1)}),
           ProgramBuilder::exchange(b.whole(out1), {b.whole(in0)})});
  return b;
}

// Lowers the program at the builder's own addresses, giving the exchanges that the improvement has
// to beat. The cache is local, so no recipe from another test can influence the schedule.
LoweredExchanges lowered_as_given(const ProgramBuilder& b) {
  ExchangeScheduleCache cache;
  const auto program = b.program();
  auto lowered = zur_codegen::exchange::lower_exchanges_cached(
      program, b.placement(), schedule_test::topology_of(program.graph->tile_count), false, cache);
  EXPECT_TRUE(lowered.has_value()) << lowered.error().message();
  return *lowered;
}

// Counts each phase once. A program whose tiles run their phases twice has to double this sum to
// match the logged cycles.
std::uint64_t horizon_sum(const LoweredExchanges& lowered) {
  std::uint64_t sum = 0;
  for (const auto& phase : lowered.phases) sum += phase.horizon;
  return sum;
}

// Everything but the fingerprint is empty, which is enough for a recipe that is held and compared
// but belongs to no real schedule.
std::shared_ptr<const ScheduleRecipe> placeholder_recipe(std::uint64_t fingerprint) {
  return std::make_shared<const ScheduleRecipe>(ScheduleRecipe{{}, {}, {}, fingerprint});
}

// Every tile's list runs each of its exchange phases twice, so each phase
// counts twice in the cycle comparison.
zur_codegen::low::LowProgram twice_exchanged(zur_codegen::low::LowProgram program) {
  for (auto& list : program.tiles) {
    // The copy is needed: inserting a vector's own range into itself is undefined, since growing
    // it can invalidate the iterators being read.
    const auto once = list.work;
    list.work.insert(list.work.end(), once.begin(), once.end());
  }
  return program;
}

// Keeps the outcome and the log of the same call together, so a test can check that what was
// logged agrees with what was returned.
struct Improved {
  std::expected<PlacedExchanges, zur_codegen::package::PackageBuildError> result;
  std::string log;
};

// Runs the improvement with an empty recipe cache and captures its log. The topology normally has
// as many tiles as the program; topology_tiles overrides that, and a smaller number gives a
// candidate that can be placed but not scheduled.
Improved improve(const zur_codegen::low::LowProgram& program, const ProgramBuilder& b, const LoweredExchanges& given,
                 std::uint32_t capacity, std::span<const AddressRange> ranges = kPlacementRanges,
                 std::optional<std::uint16_t> topology_tiles = std::nullopt) {
  const ExchangeScheduleCache cache;
  const auto topology = schedule_test::topology_of(topology_tiles.value_or(program.graph->tile_count));
  // The result starts as an error, so a test that expects success fails if the captured function
  // is never run.
  Improved out{std::unexpected(zur_codegen::package::PackageBuildError::invalid("not run")), ""};
  out.log = placement_log([&] {
    out.result = improve_exchange_placement(program, ranges, topology, b.placement(), given, capacity, cache);
  });
  return out;
}

TEST(ImproveExchangePlacement, LeavesThePlacementAloneWithoutTryingAnyOffset) {
  // No exchange phases; a placement whose exchanges meet in no memory element.
  for (const bool with_phase : {false, true}) {
    SCOPED_TRACE(with_phase);
    // The false case has no phase at all; the true case has one, with addresses in separate
    // elements. Both must return the given placement and exchanges unchanged.
    const ProgramBuilder b = with_phase ? swapping_tiles(false) : ProgramBuilder(2);
    const auto given = lowered_as_given(b);
    const auto run = improve(b.program(), b, given, 1u << 20);
    ASSERT_TRUE(run.result.has_value()) << run.result.error().message();
    EXPECT_EQ(run.result->placement, b.placement());
    EXPECT_EQ(run.result->exchanges, given);
    // unused
    EXPECT_EQ(run.log, "");
  }
}

TEST(ImproveExchangePlacement, AcceptsTheSmallestOfEqualScoringOffsetsWhenFasterAndItsRowsFit) {
  const ProgramBuilder b = swapping_tiles(true);
  // Running the phases twice shows that the comparison weighs them by how often they run: both
  // cycle figures in the expected log are twice the horizon sums.
  const auto program = twice_exchanged(b.program());
  const auto given = lowered_as_given(b);
  const auto run = improve(program, b, given, 1u << 20);
  ASSERT_TRUE(run.result.has_value()) << run.result.error().message();

  // Re-placed storage never shares an element, so every offset scores 0.
  auto expected_placement = zur_codegen::place::place_with_offset(program, kPlacementRanges, 4096);
  // Places and lowers independently at offset 4096, the smallest one tried, to get the exact
  // storage and schedule the improvement should return when the scores tie.
  ASSERT_TRUE(expected_placement.has_value());
  EXPECT_EQ(run.result->placement, *expected_placement);
  EXPECT_NE(run.result->placement, b.placement());
  ExchangeScheduleCache cache;
  const auto expected_exchanges = zur_codegen::exchange::lower_exchanges_cached(
      program, *expected_placement, schedule_test::topology_of(2), false, cache);
  ASSERT_TRUE(expected_exchanges.has_value());
  EXPECT_EQ(run.result->exchanges, *expected_exchanges);

  std::string scored;
  // Seven offsets are scored, from 4096 to 7 * 4096 = 28672, and all of their lines come before
  // the single evaluation line. A tie at 0 therefore does not stop the scan early.
  for (std::uint32_t offset = 4096; offset <= 28672; offset += 4096) {
    scored += "DEBUG zur_codegen::package::placement: scored exchange placement offset=" + std::to_string(offset) +
              " score=0\n";
  }
  const auto rows = zur_codegen::tile::compact_exchange_table_bytes(expected_exchanges->phases, 1472, 2);
  ASSERT_TRUE(rows.has_value());
  const auto conflicts = zur_codegen::place::exchange::ExchangeConflicts::create(program);
  ASSERT_TRUE(conflicts.has_value());
  // The baseline score is computed from the given placement with the same conflict model, while
  // the candidate's is 0. The row capacity is the 1u << 20 passed in above, written out as
  // 1048576.
  const std::string evaluated =
      "INFO zur_codegen::package::placement: evaluated exchange placement candidate offset=4096 baseline_score=" +
      zur_common::debug_string(conflicts->score(b.placement())) + " score=0 baseline_cycles=" +
      std::to_string(2 * horizon_sum(given)) +
      " candidate_cycles=" + std::to_string(2 * horizon_sum(*expected_exchanges)) + " row_bytes=" +
      std::to_string(*rows) + " row_capacity=1048576 accepted=true\n";
  // Acceptance depends on the candidate being strictly faster, so this is established before the
  // log is expected to say accepted=true.
  ASSERT_LT(horizon_sum(*expected_exchanges), horizon_sum(given));
  // Compares the whole log, so an extra, missing or reordered event fails the test.
  EXPECT_EQ(run.log, scored + evaluated);
}

TEST(ImproveExchangePlacement, KeepsTheGivenPlacementUnlessFasterWithRowsThatFit) {
  const ProgramBuilder b = swapping_tiles(true);
  const auto program = b.program();
  const auto given = lowered_as_given(b);
  // A first run with ample capacity yields the candidate's schedule. Its row bytes and horizons
  // then set the exact boundaries for the cases below.
  const auto first = improve(program, b, given, 1u << 20);
  ASSERT_TRUE(first.result.has_value()) << first.result.error().message();
  const auto rows = zur_codegen::tile::compact_exchange_table_bytes(first.result->exchanges.phases, 1472, 2);
  ASSERT_TRUE(rows.has_value());
  // A copy of the given exchanges with the horizons of the candidate. Their cycle totals are then
  // equal, which tests that a tie is not enough to move storage.
  LoweredExchanges as_fast = given;
  for (std::size_t k = 0; k < as_fast.phases.size(); ++k) {
    as_fast.phases[k].horizon = first.result->exchanges.phases.at(k).horizon;
  }
  struct Case {
    const char* name;
    const LoweredExchanges* given;
    std::uint32_t capacity;
    bool accepted;
  };
  // The row limit is inclusive: a capacity equal to the candidate's row bytes accepts it, and one
  // byte less refuses it. The last case has plenty of room, so equal cycles alone cause the
  // refusal.
  const Case cases[] = {
      {"rows fill the capacity exactly", &given, *rows, true},
      {"rows exceed the capacity by one byte", &given, *rows - 1, false},
      {"as many cycles as the given exchanges", &as_fast, 1u << 20, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = improve(program, b, *c.given, c.capacity);
    ASSERT_TRUE(run.result.has_value()) << run.result.error().message();
    // Placement and exchanges must change together or not at all, because a schedule is valid for
    // the addresses it was lowered with. Each equality therefore holds exactly when the candidate
    // is refused.
    EXPECT_EQ(run.result->placement == b.placement(), !c.accepted);
    EXPECT_EQ(run.result->exchanges == *c.given, !c.accepted);
    EXPECT_NE(run.log.find(std::string("row_capacity=") + std::to_string(c.capacity) +
                           (c.accepted ? " accepted=true" : " accepted=false")),
              std::string::npos)
        << run.log;
  }
}

TEST(ImproveExchangePlacement, LowersTheCandidateWithACopyOfTheCallersRecipes) {
  const ProgramBuilder b = swapping_tiles(true);
  const auto program = b.program();
  const auto given = lowered_as_given(b);
  // A recognisable entry under phase 7, so that a recipe added, dropped or replaced in the
  // caller's cache would show up in the comparison at the end.
  const zur_codegen::exchange::reuse::RecipeMap held = {{PhaseId{7}, placeholder_recipe(3)}};
  const ExchangeScheduleCache cache(16, held);
  auto result = improve_exchange_placement(program, kPlacementRanges, schedule_test::topology_of(2), b.placement(),
                                           given, 1u << 20, cache);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  // Shows that a candidate really was lowered and accepted; otherwise an unchanged cache would
  // prove nothing.
  EXPECT_NE(result->placement, b.placement());
  EXPECT_EQ(cache.recipes(), held);
  EXPECT_EQ(cache.stream_words(), 16u);
}

TEST(ImproveExchangePlacement, SkipsOffsetsThatRunOutOfMemory) {
  const ProgramBuilder b = swapping_tiles(true);
  const auto given = lowered_as_given(b);
  // One range of 0x58700 - 0x586E0 = 32 bytes cannot hold the tiles' data at any offset.
  const std::vector<AddressRange> cramped = {{0x586E0, 0x58700}};
  const auto run = improve(b.program(), b, given, 1u << 20, cramped);
  ASSERT_TRUE(run.result.has_value()) << run.result.error().message();
  EXPECT_EQ(run.result->placement, b.placement());
  EXPECT_EQ(run.result->exchanges, given);
  // Offsets that run out of memory are skipped before a score is logged, and with none left there
  // is no evaluation event either. The call still succeeds with what it was given.
  EXPECT_EQ(run.log, "");
}

TEST(ImproveExchangePlacement, APlacementFailureOtherThanMemoryEndsIt) {
  ProgramBuilder b = swapping_tiles(true);
  // A shard that aliases a value the graph does not have.
  b.shard(0, 1, 4, exchange_fixture::row_major(exchange_fixture::F8), std::nullopt,
          {zur_codegen::low::graph::ShardDefinition::Alias{zur_codegen::low::graph::BlockValueId{999}}});
  // The bad alias takes no part in an exchange, so lowering at the given addresses still works and
  // the failure comes from placing the program again.
  const auto given = lowered_as_given(b);
  const auto run = improve(b.program(), b, given, 1u << 20);
  ASSERT_FALSE(run.result.has_value());
  // The placement error is passed on with its value id, 999, wrapped as a package error. Keeping
  // the given placement here would hide a broken program.
  EXPECT_EQ(run.result.error(),
            zur_codegen::package::PackageBuildError::placement(zur_codegen::place::PlacementError::invalid_alias(999)))
      << run.result.error().message();
}

TEST(ImproveExchangePlacement, ExplainsACandidateItCannotSchedule) {
  const ProgramBuilder b = swapping_tiles(true);
  const auto program = b.program();
  const auto given = lowered_as_given(b);
  // The final argument makes a topology of one tile for a program that uses two. The given
  // exchanges were lowered for two tiles, so only the candidate's lowering fails.
  const auto run = improve(program, b, given, 1u << 20, kPlacementRanges, 1);
  ASSERT_TRUE(run.result.has_value()) << run.result.error().message();
  EXPECT_EQ(run.result->placement, b.placement());
  EXPECT_EQ(run.result->exchanges, given);

  auto placed = zur_codegen::place::place_with_offset(program, kPlacementRanges, 4096);
  ASSERT_TRUE(placed.has_value());
  ExchangeScheduleCache cache;
  // Repeats the failing lowering to obtain its error message, which the rejection event must quote
  // exactly.
  const auto failed =
      zur_codegen::exchange::lower_exchanges_cached(program, *placed, schedule_test::topology_of(1), false, cache);
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(run.log.find("INFO zur_codegen::package::placement: rejected unschedulable exchange placement offset=4096 "
                         "error=" + zur_common::debug_string(failed.error().message()) + "\n"),
            std::string::npos)
      << run.log;
  // A candidate without a schedule has no cycles or row bytes to compare, so it is rejected before
  // the evaluation event.
  EXPECT_EQ(run.log.find("evaluated exchange placement candidate"), std::string::npos);
}

}  // namespace
