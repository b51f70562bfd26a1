// The schedule reuse cache: the address-free shape digest, a second
// selection of one phase replaying its recipe, relocated and changed phases,
// recipes that no longer fit, failing replays and reoptimisations, shared
// recipes between copies, and splitting and merging around one lowering.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zur-codegen/exchange/optimized_schedule.hpp"
#include "zur-codegen/exchange/prepare_phase.hpp"
#include "zur-codegen/exchange/repeat_inputs.hpp"
#include "zur-codegen/exchange/reuse/exchange_schedule_cache.hpp"
#include "zur-codegen/exchange/reuse/normalized_rows.hpp"
#include "zur-codegen/exchange/reuse/schedule_fingerprint.hpp"
#include "zur-codegen/exchange/reuse/split_schedule_cache.hpp"
#include "zur-codegen/exchange/select_transfer_widths.hpp"
#include "zur-codegen/tests/exchange_schedule_checker.hpp"
#include "zur-codegen/tests/exchange_schedule_test_support.hpp"
#include "zur-codegen/tests/exchange_smoke_programs.hpp"
#include "zur-common/parallel.hpp"
#include "zur-common/siphash.hpp"

namespace exchange_reuse_cache_test {

namespace {

using namespace schedule_test;
using zur_codegen::exchange::kReusedSchedule;
using zur_codegen::exchange::ScheduledPending;
using zur_codegen::exchange::select_transfer_widths;
using zur_codegen::exchange::reuse::ExchangeScheduleCache;
using zur_codegen::exchange::reuse::normalized_rows;
using zur_codegen::exchange::reuse::RecipeMap;
using zur_codegen::exchange::reuse::schedule_fingerprint;
using zur_codegen::exchange::reuse::ScheduleRecipe;
using zur_codegen::exchange::reuse::split_schedule_cache;
using PhaseId = zur_codegen::low::graph::ExchangePhaseId;

constexpr const char* kReuseEvents = "off,zur_codegen::exchange::reuse=debug";
constexpr const char* kReusedEvent =
    "INFO zur_codegen::exchange::reuse: reused exchange optimization after validating relocated rows phase=";
constexpr std::uint16_t kReuseTiles = 8;

// A unicast, a multicast and a pairable transfer (even words, 8-aligned, to
// one complete physical pair), all placed `shift` bytes further on.
std::vector<PendingTransfer> reuse_phase(std::uint32_t shift = 0, std::uint32_t first_words = 16) {
  const Topology topology = topology_of(kReuseTiles);
  const std::uint16_t r = 4;
  const std::uint16_t rp = *topology.paired_logical(r);
  return {transfer(0, 0x60000 + shift, {{2, 0x60400 + shift}}, first_words),
          transfer(1, 0x60000 + shift, {{3, 0x60800 + shift}, {6, 0x60800 + shift}}, 8),
          transfer(2, 0x61000 + shift, {{r, 0x61000 + shift}, {rp, 0x61000 + shift}}, 24)};
}

struct ReuseSelection {
  std::expected<ScheduledPending, ExchangeLoweringError> result;
  std::vector<std::string> events;
};

ReuseSelection select_with_events(ExchangeScheduleCache& cache, std::uint32_t phase, std::vector<PendingTransfer> pending) {
  std::optional<std::expected<ScheduledPending, ExchangeLoweringError>> result;
  auto events = events_of(kReuseEvents, [&] {
    result = cache.select(PhaseId{phase}, topology_of(kReuseTiles), std::move(pending), kReuseTiles);
  });
  return {std::move(*result), std::move(events)};
}

void expect_sound_reuse(const ScheduledPending& scheduled) {
  const auto faults = schedule_check::check_schedule(scheduled.transfers, scheduled.schedule);
  EXPECT_TRUE(faults.empty()) << faults.front();
  EXPECT_GE(scheduled.schedule.horizon, scheduled.endpoint_lower_bound);
}

// The digest is fed exactly the listed fields, little-endian at their
// widths; addresses never enter it, every listed field does.
TEST(ExchangeReuseFingerprint, DigestsTheAddressFreeShape) {
  const std::vector<PendingTransfer> phase = reuse_phase();
  std::vector<std::uint8_t> bytes;
  const auto put = [&](std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  };
  put(kReuseTiles, 2);
  put(phase.size(), 8);
  for (const PendingTransfer& t : phase) {
    put(t.source_tile, 2);
    put(t.words, 4);
    put(t.source_addresses.size(), 8);
    put(t.destinations.size(), 8);
    for (const TransferDestination& d : t.destinations) put(d.tile, 2);
  }
  const std::uint64_t base = schedule_fingerprint(kReuseTiles, phase);
  EXPECT_EQ(base, zur_common::siphash13(0, 0, bytes));

  struct Case {
    const char* name;
    std::uint16_t tiles;
    std::vector<PendingTransfer> phase;
    bool same;
  };
  std::vector<Case> cases = {{"relocated", kReuseTiles, reuse_phase(0x2000), true},
                             {"word count", kReuseTiles, reuse_phase(0, 18), false},
                             {"tile count", kReuseTiles + 1, reuse_phase(), false}};
  cases.push_back({"destination tile", kReuseTiles, reuse_phase(), false});
  cases.back().phase[1].destinations[1].tile = 7;
  cases.push_back({"source tile", kReuseTiles, reuse_phase(), false});
  cases.back().phase[0].source_tile = 5;
  cases.push_back({"source address count", kReuseTiles, reuse_phase(), false});
  cases.back().phase[0].source_addresses.push_back(0x62000);
  cases.push_back({"transfer added", kReuseTiles, reuse_phase(), false});
  cases.back().phase.push_back(transfer(5, 0x62000, {{1, 0x62000}}, 4));
  cases.push_back({"transfer dropped", kReuseTiles, reuse_phase(), false});
  cases.back().phase.pop_back();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(schedule_fingerprint(c.tiles, c.phase) == base, c.same);
  }
}

// The first selection optimises and stores a recipe of the kept list; the
// second replays it silently apart from the one INFO event, as the
// "reused" road, and leaves the recipe as it was.
TEST(ExchangeReuseCache, SecondSelectionReplaysTheRecipe) {
  ExchangeScheduleCache cache;
  const ReuseSelection first = select_with_events(cache, 3, reuse_phase());
  ASSERT_TRUE(first.result) << first.result.error().message();
  EXPECT_TRUE(first.events.empty()) << first.events.front();
  EXPECT_NE(first.result->selected_kind, kReusedSchedule);
  expect_sound_reuse(*first.result);

  const auto recipe = cache.recipe(PhaseId{3});
  ASSERT_NE(recipe, nullptr);
  EXPECT_EQ(recipe->fingerprint, schedule_fingerprint(kReuseTiles, reuse_phase()));
  EXPECT_EQ(recipe->order, first.result->schedule.order);
  ASSERT_EQ(recipe->widths.size(), first.result->transfers.size());
  for (std::size_t i = 0; i < recipe->widths.size(); ++i) EXPECT_EQ(recipe->widths[i], first.result->transfers[i].width);
  EXPECT_EQ(recipe->rows, *normalized_rows(first.result->schedule));
  EXPECT_EQ(recipe->rows.size(), kReuseTiles);

  const ReuseSelection second = select_with_events(cache, 3, reuse_phase());
  ASSERT_TRUE(second.result) << second.result.error().message();
  EXPECT_EQ(second.events, std::vector<std::string>{std::string(kReusedEvent) + "3"});
  EXPECT_EQ(second.result->selected_kind, kReusedSchedule);
  EXPECT_EQ(second.result->neighborhood_improvements, 0u);
  EXPECT_EQ(second.result->initial_horizon, second.result->schedule.horizon);
  EXPECT_EQ(second.result->schedule.horizon, first.result->schedule.horizon);
  EXPECT_EQ(second.result->endpoint_lower_bound, first.result->endpoint_lower_bound);
  EXPECT_EQ(second.result->transfers, first.result->transfers);
  EXPECT_EQ(second.result->receive_configuration, first.result->receive_configuration);
  EXPECT_EQ(second.result->schedule.order, recipe->order);
  expect_sound_reuse(*second.result);
  EXPECT_EQ(cache.recipe(PhaseId{3}), recipe);
}

// A phase whose paired list wins: the recipe holds the Paired64 width and
// the replay rebuilds the paired transfer from the relocated one. Moved to
// an address that cannot pair, the recipe is abandoned silently.
TEST(ExchangeReuseCache, PairedRecipeReplaysOrIsAbandoned) {
  const Topology topology = topology_of(kReuseTiles);
  const std::uint16_t rp = *topology.paired_logical(4);
  const auto phase = [&](std::uint32_t shift) {
    return std::vector<PendingTransfer>{transfer(2, 0x61000 + shift, {{4, 0x61000 + shift}, {rp, 0x61000 + shift}}, 400),
                                        transfer(0, 0x60000, {{1, 0x60400}}, 8)};
  };
  ExchangeScheduleCache cache;
  const ReuseSelection first = select_with_events(cache, 6, phase(0));
  ASSERT_TRUE(first.result) << first.result.error().message();
  using zur_codegen::exchange::ExchangeItemWidth;
  const auto recipe = cache.recipe(PhaseId{6});
  ASSERT_EQ(recipe->widths,
            (std::vector<ExchangeItemWidth>{ExchangeItemWidth::Paired64, ExchangeItemWidth::Word32}));

  const ReuseSelection moved = select_with_events(cache, 6, phase(0x800));
  ASSERT_TRUE(moved.result) << moved.result.error().message();
  EXPECT_EQ(moved.events, std::vector<std::string>{std::string(kReusedEvent) + "6"});
  EXPECT_EQ(moved.result->selected_kind, kReusedSchedule);
  EXPECT_EQ(moved.result->transfers[0].width, ExchangeItemWidth::Paired64);
  EXPECT_EQ(moved.result->transfers[0].source_addresses, std::vector<std::uint32_t>{0x61800});
  EXPECT_EQ(moved.result->transfers[1], phase(0x800)[1]);
  expect_sound_reuse(*moved.result);

  const ReuseSelection unpaired = select_with_events(cache, 6, phase(4));
  ASSERT_TRUE(unpaired.result) << unpaired.result.error().message();
  EXPECT_TRUE(unpaired.events.empty()) << unpaired.events.front();
  EXPECT_NE(unpaired.result->selected_kind, kReusedSchedule);
  EXPECT_EQ(unpaired.result->transfers[0].width, ExchangeItemWidth::Word32);
  expect_sound_reuse(*unpaired.result);
  EXPECT_EQ(cache.recipe(PhaseId{6})->widths[0], ExchangeItemWidth::Word32);
}

// Normalised rows have one inactive row for every tile without work, and
// equal rows for schedules that differ only in addresses.
TEST(ExchangeReuseCache, NormalizedRowsIgnoreAddresses) {
  const auto at = select_transfer_widths(reuse_phase(), topology_of(kReuseTiles), kReuseTiles, 0, 0);
  const auto moved = select_transfer_widths(reuse_phase(0x2000), topology_of(kReuseTiles), kReuseTiles, 0, 0);
  ASSERT_TRUE(at && moved);
  const auto rows = normalized_rows(at->schedule);
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), kReuseTiles);
  EXPECT_EQ(rows->at(7), std::vector<std::uint32_t>{0x43A00000u});
  EXPECT_NE(rows->at(0), std::vector<std::uint32_t>{0x43A00000u});
  EXPECT_EQ(*rows, *normalized_rows(moved->schedule));
}

// A relocated phase is replayed on its new addresses or, when its rows
// differ, optimised again and its recipe replaced; neither logs a failure.
TEST(ExchangeReuseCache, RelocatedPhaseIsReusedOrReoptimizedSilently) {
  for (const std::uint32_t shift : {0x40u, 0x400u, 0x2000u, 0x1F000u}) {
    SCOPED_TRACE(shift);
    ExchangeScheduleCache cache;
    ASSERT_TRUE(cache.select(PhaseId{1}, topology_of(kReuseTiles), reuse_phase(), kReuseTiles));
    const auto before = cache.recipe(PhaseId{1});
    const ReuseSelection moved = select_with_events(cache, 1, reuse_phase(shift));
    ASSERT_TRUE(moved.result) << moved.result.error().message();
    expect_sound_reuse(*moved.result);
    // The schedule describes the new placement, whichever road made it.
    const auto fresh = select_transfer_widths(reuse_phase(shift), topology_of(kReuseTiles), kReuseTiles, 1, 0);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(moved.result->transfers, fresh->transfers);
    if (moved.result->selected_kind == kReusedSchedule) {
      EXPECT_EQ(moved.events, std::vector<std::string>{std::string(kReusedEvent) + "1"});
      EXPECT_EQ(cache.recipe(PhaseId{1}), before);
    } else {
      EXPECT_TRUE(moved.events.empty()) << moved.events.front();
      EXPECT_NE(cache.recipe(PhaseId{1}), before);
    }
  }
}

// A relocation that makes one transfer write where a transfer placed before
// it reads: the recipe's order breaks the new memory order, which is a replay
// error; it is logged and the phase optimised again.
TEST(ExchangeReuseCache, RelocationAgainstTheRecipeOrderReoptimizes) {
  ExchangeScheduleCache cache;
  ASSERT_TRUE(cache.select(PhaseId{1}, topology_of(kReuseTiles), reuse_phase(), kReuseTiles));
  const auto before = cache.recipe(PhaseId{1});
  // The paired transfer (index 2, reading tile 2) goes first.
  ASSERT_EQ(before->order.front(), 2u);
  std::vector<PendingTransfer> moved = reuse_phase();
  // The unicast now lands on tile 2 exactly where the paired transfer reads.
  moved[0].destinations[0].address = 0x61000;
  ASSERT_EQ(schedule_fingerprint(kReuseTiles, moved), before->fingerprint);
  const ReuseSelection s = select_with_events(cache, 1, moved);
  ASSERT_TRUE(s.result) << s.result.error().message();
  EXPECT_EQ(s.events, std::vector<std::string>{
                          "DEBUG zur_codegen::exchange::reuse: exchange choices require reoptimization after "
                          "placement phase=1 error=\"exchange-schedule invariant failed: exchange order is not a "
                          "topological permutation\""});
  EXPECT_NE(s.result->selected_kind, kReusedSchedule);
  expect_sound_reuse(*s.result);
  EXPECT_EQ(s.result->transfers[0].destinations, moved[0].destinations);
  const auto after = cache.recipe(PhaseId{1});
  EXPECT_NE(after, before);
  EXPECT_EQ(after->order, s.result->schedule.order);
}

// Recipes that cannot be replayed: a changed shape or a paired width the
// transfer no longer allows is passed over silently, a placement that fails
// is logged with its error; the phase is optimised and its recipe replaced.
TEST(ExchangeReuseCache, UnfitRecipesAreReplacedByReoptimization) {
  // The first transfer has 15 words, so it has no paired form.
  const std::vector<PendingTransfer> phase = reuse_phase(0, 15);
  const std::uint64_t fingerprint = schedule_fingerprint(kReuseTiles, phase);
  using zur_codegen::exchange::ExchangeItemWidth;
  const auto W = ExchangeItemWidth::Word32;
  const auto P = ExchangeItemWidth::Paired64;
  struct Case {
    const char* name;
    ScheduleRecipe recipe;
    std::vector<std::string> events;
  };
  const std::string overflow = ExchangeLoweringError::overflow().message();
  const std::vector<Case> cases = {
      {"other shape", {{W, W, W}, {0, 1, 2}, {}, fingerprint ^ 1}, {}},
      {"other length", {{W, W}, {0, 1}, {}, fingerprint}, {}},
      {"paired without alternative", {{P, W, W}, {0, 1, 2}, {}, fingerprint}, {}},
      {"rows differ", {{W, W, W}, {0, 1, 2}, {{0x43A00000u}}, fingerprint}, {}},
      {"placement fails",
       {{W, W, W}, {0, 1}, {}, fingerprint},
       {"DEBUG zur_codegen::exchange::reuse: exchange choices require reoptimization after placement phase=4 "
        "error=\"" +
        overflow + "\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto stored = std::make_shared<const ScheduleRecipe>(c.recipe);
    ExchangeScheduleCache cache(0, RecipeMap{{PhaseId{4}, stored}});
    const ReuseSelection s = select_with_events(cache, 4, phase);
    ASSERT_TRUE(s.result) << s.result.error().message();
    EXPECT_EQ(s.events, c.events);
    EXPECT_NE(s.result->selected_kind, kReusedSchedule);
    expect_sound_reuse(*s.result);
    const auto replaced = cache.recipe(PhaseId{4});
    ASSERT_NE(replaced, nullptr);
    EXPECT_NE(replaced, stored);
    EXPECT_EQ(replaced->fingerprint, fingerprint);
    EXPECT_EQ(replaced->widths.size(), phase.size());
    EXPECT_EQ(replaced->widths[0], W);
    EXPECT_EQ(replaced->order, s.result->schedule.order);
  }
}

// An optimisation that fails is returned unchanged and keeps the stored
// recipe.
TEST(ExchangeReuseCache, FailedReoptimizationKeepsTheOldRecipe) {
  ExchangeScheduleCache cache;
  ASSERT_TRUE(cache.select(PhaseId{2}, topology_of(kReuseTiles), reuse_phase(), kReuseTiles));
  const auto before = cache.recipe(PhaseId{2});
  std::vector<PendingTransfer> broken = reuse_phase();
  broken[0].destinations[0].tile = 9;
  const auto expected = select_transfer_widths(broken, topology_of(kReuseTiles), kReuseTiles, 2, 0);
  ASSERT_FALSE(expected);
  const ReuseSelection s = select_with_events(cache, 2, broken);
  ASSERT_FALSE(s.result);
  EXPECT_EQ(s.result.error(), expected.error());
  EXPECT_EQ(cache.recipe(PhaseId{2}), before);
  EXPECT_EQ(cache.recipes().size(), 1u);
}

// Copies share the recipes themselves; replacing one in a copy leaves the
// original's in place.
TEST(ExchangeReuseCache, CopiesShareRecipes) {
  ExchangeScheduleCache cache(5);
  ASSERT_TRUE(cache.select(PhaseId{0}, topology_of(kReuseTiles), reuse_phase(), kReuseTiles));
  ASSERT_TRUE(cache.select(PhaseId{1}, topology_of(kReuseTiles), reuse_phase(0x100), kReuseTiles));
  const ExchangeScheduleCache copy = cache;
  EXPECT_EQ(copy.stream_words(), 5u);
  EXPECT_EQ(copy.recipes(), cache.recipes());
  EXPECT_EQ(copy.recipe(PhaseId{0}).get(), cache.recipe(PhaseId{0}).get());

  ExchangeScheduleCache changed = cache;
  const auto original = cache.recipe(PhaseId{0});
  ASSERT_TRUE(changed.select(PhaseId{0}, topology_of(kReuseTiles), reuse_phase(0, 18), kReuseTiles));
  EXPECT_NE(changed.recipe(PhaseId{0}), original);
  EXPECT_EQ(cache.recipe(PhaseId{0}), original);
  EXPECT_EQ(changed.recipe(PhaseId{1}), cache.recipe(PhaseId{1}));
}

// One cache and its copies serve several threads at once: every phase ends
// with its own recipe, and a copy's replays share the original's recipes.
TEST(ExchangeReuseCache, SelectsRunInParallel) {
  constexpr std::size_t kPhases = 16;
  ExchangeScheduleCache cache;
  const auto optimized = zur_common::parallel_map(kPhases, [&](std::size_t i) {
    return cache.select(PhaseId{static_cast<std::uint32_t>(i)}, topology_of(kReuseTiles),
                        reuse_phase(static_cast<std::uint32_t>(i) * 0x100), kReuseTiles)
        .has_value();
  });
  EXPECT_EQ(std::count(optimized.begin(), optimized.end(), true), static_cast<std::ptrdiff_t>(kPhases));
  EXPECT_EQ(cache.recipes().size(), kPhases);

  ExchangeScheduleCache copy = cache;
  const auto replayed = zur_common::parallel_map(2 * kPhases, [&](std::size_t i) {
    ExchangeScheduleCache& own = i % 2 == 0 ? cache : copy;
    const auto result = own.select(PhaseId{static_cast<std::uint32_t>(i / 2)}, topology_of(kReuseTiles), reuse_phase(), kReuseTiles);
    return result && result->selected_kind == kReusedSchedule;
  });
  EXPECT_EQ(std::count(replayed.begin(), replayed.end(), true), static_cast<std::ptrdiff_t>(2 * kPhases));
  EXPECT_EQ(copy.recipes(), cache.recipes());
}

// Splitting hands each listed phase its own entry (or none) and the stream
// word count, leaving the others; merging stores every per-phase entry back
// under its id and keeps the phases the program lacks.
TEST(ExchangeReuseCache, SplitAndMergeKeepForeignPhases) {
  const auto recipe_of = [](std::uint64_t fingerprint) {
    return std::make_shared<const ScheduleRecipe>(ScheduleRecipe{{}, {}, {}, fingerprint});
  };
  const auto r0 = recipe_of(0);
  const auto r1 = recipe_of(1);
  const auto r9 = recipe_of(9);
  ExchangeScheduleCache cache(64, RecipeMap{{PhaseId{0}, r0}, {PhaseId{1}, r1}, {PhaseId{9}, r9}});
  const std::vector<PhaseId> phases = {PhaseId{1}, PhaseId{2}, PhaseId{0}};
  std::vector<ExchangeScheduleCache> split = split_schedule_cache(cache, phases);
  ASSERT_EQ(split.size(), 3u);
  EXPECT_EQ(cache.recipes(), (RecipeMap{{PhaseId{9}, r9}}));
  EXPECT_EQ(split[0].recipes(), (RecipeMap{{PhaseId{1}, r1}}));
  EXPECT_TRUE(split[1].recipes().empty());
  EXPECT_EQ(split[2].recipes(), (RecipeMap{{PhaseId{0}, r0}}));
  for (const ExchangeScheduleCache& own : split) EXPECT_EQ(own.stream_words(), 64u);

  // Phase 2 gets a recipe, phase 1 a new one.
  ASSERT_TRUE(split[1].select(PhaseId{2}, topology_of(kReuseTiles), reuse_phase(), kReuseTiles));
  const auto r2 = split[1].recipe(PhaseId{2});
  const auto r1_new = recipe_of(11);
  split[0].insert(PhaseId{1}, r1_new);
  zur_codegen::exchange::reuse::merge_schedule_caches(cache, split);
  EXPECT_EQ(cache.recipes(), (RecipeMap{{PhaseId{0}, r0}, {PhaseId{1}, r1_new}, {PhaseId{2}, r2}, {PhaseId{9}, r9}}));
}

// Every phase of the placed gemm-smoke program at 64 tiles: the first
// selection optimises within the phase's bounds, the second replays it.
TEST(ExchangeReuseCache, GemmSmokePhasesAreReplayed) {
  constexpr std::uint16_t kSmokeTiles = 64;
  namespace lg = zur_codegen::low::graph;
  const exchange_smoke::PlacedProgram& placed = exchange_smoke::placed(exchange_smoke::Workload::Gemm, kSmokeTiles);
  const auto inputs = zur_codegen::exchange::repeat_inputs(placed.program.repeat_runs);
  ASSERT_TRUE(inputs.has_value()) << inputs.error().message();
  const Topology topology = topology_of(kSmokeTiles);
  ExchangeScheduleCache cache;
  std::size_t transfers = 0;
  for (const lg::ExchangePhase& phase : placed.program.graph->exchange_phases) {
    SCOPED_TRACE(::testing::Message() << "phase " << phase.id.index);
    const auto prepared = zur_codegen::exchange::prepare_phase(placed.program, placed.placement, phase, *inputs);
    ASSERT_TRUE(prepared.has_value()) << prepared.error().message();
    const auto first = cache.select(phase.id, topology, *prepared, kSmokeTiles);
    ASSERT_TRUE(first.has_value()) << first.error().message();
    EXPECT_LE(first->schedule.horizon, first->initial_horizon);
    expect_sound_reuse(*first);
    std::optional<std::expected<ScheduledPending, ExchangeLoweringError>> second;
    const auto events = events_of(kReuseEvents, [&] {
      second = cache.select(phase.id, topology, *prepared, kSmokeTiles);
    });
    ASSERT_TRUE(second->has_value()) << (*second).error().message();
    EXPECT_EQ((*second)->selected_kind, kReusedSchedule);
    EXPECT_EQ(events, std::vector<std::string>{std::string(kReusedEvent) + std::to_string(phase.id.index)});
    EXPECT_EQ((*second)->schedule.horizon, first->schedule.horizon);
    expect_sound_reuse(**second);
    transfers += first->transfers.size();
  }
  EXPECT_GT(transfers, 0u);
}

}  // namespace

}  // namespace exchange_reuse_cache_test
