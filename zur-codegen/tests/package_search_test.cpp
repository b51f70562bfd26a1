#include "zur-codegen/package/local/optimize.hpp"

#include <gtest/gtest.h>
#include <tbb/global_control.h>
#include <tbb/task_arena.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "baseline_smoke_graphs.hpp"
#include "package_search_test_support.hpp"
#include "zur-codegen/package/local/checkpoint/state.hpp"
#include "zur-common/json/writer.hpp"
#include "zur-common/process_memory.hpp"
#include "zur-common/testing/json_value.hpp"
#include "zur-common/testing/scratch.hpp"

namespace package_search_test_cases {

namespace {

namespace fs = std::filesystem;
using namespace zur_codegen;
using mid::baseline::Recipe;
using package::PackageBuildError;
using package::local::SearchBackEnd;
using package::local::ValidatedCandidate;
using package::local::checkpoint::State;
using package_search_test::events_of;
using package_search_test::with_message;
using zur_common::testing::read_text;
using zur_common::testing::ScratchDir;
using zur_common::testing::write_text;
using Mapping = std::optional<std::vector<std::uint16_t>>;
using Alternatives = std::map<graph::OperationId, std::vector<mid::op::OperatorPlan>>;

// Cycles of a candidate, or none for a failing back end.
using Script = std::function<std::optional<std::uint64_t>(const Recipe& recipe, const Mapping& mapping)>;

constexpr std::uint64_t kIncumbentCycles = 1000;

// A back end that measures recipes by a script and counts its calls. Its
// first call validates the incumbent, at 1,000 cycles unless `fail_incumbent`.
// The package's exchange table base carries the cycles, so a result tells
// which candidate won. Given cycles to beat, it stops a recipe of `bounded`
// as a real back end stops one whose cycles lower bound reaches them.
struct ScriptedBackEnd {
  explicit ScriptedBackEnd(Script measure, bool fail = false) : script(std::move(measure)), fail_incumbent(fail) {}

  Script script;
  bool fail_incumbent = false;
  std::optional<std::expected<Mapping, PackageBuildError>> proposed_mapping;
  std::atomic<int> validations{0};
  std::atomic<int> mapping_proposals{0};
  std::mutex mutex;
  // Every validated baseline in call order, the incumbent first: its
  // effective recipe, estimated cycles and plan alternatives.
  std::vector<Recipe> validated;
  std::vector<std::uint64_t> estimates;
  std::vector<Alternatives> alternatives;
  std::vector<std::optional<std::uint64_t>> cycles_to_beat;
  std::vector<Recipe> bounded;
  // What each call was handed for the expansion: none, an empty hand-over,
  // or one holding the graph this back end left in an empty one before.
  std::vector<std::string> hand_overs;
  // Whether that graph was still alive when each call began.
  std::vector<bool> handed_graph_alive;
  std::weak_ptr<const low::graph::TileGraph> handed_graph;
  // Runs at the start of every validation after the incumbent's, on the
  // schedule recipes it is handed; the candidate returned carries them.
  std::function<void(const Recipe&, const Mapping&, exchange::reuse::ExchangeScheduleCache&)> during;
  // Whether the incumbent's validation reports its program placed to an
  // empty hand-over, as the real one does, leaving its expansion in it.
  bool reports_placed = false;
  // When set, runs as the rest of the incumbent's validation, after that, on
  // its recipes.
  std::function<void(exchange::reuse::ExchangeScheduleCache&)> incumbent_after_placement;

  SearchBackEnd bind() {
    return SearchBackEnd{
        .validate = [this](const mid::baseline::Baseline& baseline, const mid::PipelineConfig&, const Mapping& mapping,
                           const std::shared_ptr<low::expand::cache::ExpansionCache>&,
                           exchange::reuse::ExchangeScheduleCache& recipes, std::optional<std::uint64_t> beat,
                           package::local::ExpansionHandOver* hand_over, std::stop_token)
            -> std::expected<std::optional<ValidatedCandidate>, PackageBuildError> {
          const bool first = validations++ == 0;
          {
            std::lock_guard lock(mutex);
            validated.push_back(baseline.recipe);
            estimates.push_back(baseline.program.estimated_cycles);
            alternatives.push_back(baseline.alternatives);
            cycles_to_beat.push_back(beat);
            handed_graph_alive.push_back(!handed_graph.expired());
            if (hand_over == nullptr) {
              hand_overs.push_back("none");
            } else if (!hand_over->expanded) {
              hand_overs.push_back("empty");
            } else {
              hand_overs.push_back(hand_over->expanded->graph == handed_graph.lock() ? "held" : "foreign");
            }
          }
          if (!first && during) during(baseline.recipe, mapping, recipes);
          if (first && reports_placed && hand_over != nullptr && !hand_over->expanded && hand_over->placed) {
            const auto graph = std::make_shared<const low::graph::TileGraph>();
            handed_graph = graph;
            hand_over->expanded = package::ExpandedProgram{.graph = graph, .footprint = {}, .checkpoints = false};
            hand_over->placed(*hand_over->expanded, low::LowProgram{}, place::Placement{});
          }
          if (first && incumbent_after_placement) incumbent_after_placement(recipes);
          if (beat && std::ranges::find(bounded, baseline.recipe) != bounded.end()) return std::nullopt;
          const std::optional<std::uint64_t> cycles =
              first ? (fail_incumbent ? std::nullopt : std::optional<std::uint64_t>(kIncumbentCycles))
                    : script(baseline.recipe, mapping);
          if (!cycles) return std::unexpected(PackageBuildError::invalid("scripted failure"));
          if (hand_over != nullptr && !hand_over->expanded) {
            const auto graph = std::make_shared<const low::graph::TileGraph>();
            handed_graph = graph;
            hand_over->expanded = package::ExpandedProgram{.graph = graph, .footprint = {}, .checkpoints = false};
          }
          ValidatedCandidate candidate;
          candidate.cycles = *cycles;
          candidate.application.exchange_table_base = static_cast<std::uint32_t>(*cycles);
          candidate.plan.schedule_recipes = recipes;
          return std::optional(std::move(candidate));
        },
        .propose_mapping = [this](const low::LowProgram&, const place::Placement&)
            -> std::expected<Mapping, PackageBuildError> {
          ++mapping_proposals;
          if (proposed_mapping) return *proposed_mapping;
          return Mapping{};
        }};
  }
};

// Every candidate measured by `others`.
Script candidates(std::function<std::optional<std::uint64_t>(const Recipe&)> others) {
  return [others](const Recipe& recipe, const Mapping&) { return others(recipe); };
}

const baseline_smoke::Workload& mlp() {
  static const baseline_smoke::Workload workload = baseline_smoke::mlp_smoke(64);
  return workload;
}

mid::PipelineConfig config_with(std::uint64_t steps, std::optional<fs::path> save = std::nullopt,
                                std::optional<fs::path> load = std::nullopt) {
  mid::PipelineConfig config = mlp().config;
  config.optimization_steps = steps;
  config.save_search_state = std::move(save);
  config.load_search_state = std::move(load);
  return config;
}

std::expected<package::local::SearchResult, PackageBuildError> run(ScriptedBackEnd& back_end,
                                                                   const mid::PipelineConfig& config,
                                                                   const Mapping& caller_mapping = std::nullopt) {
  return package::local::optimize(mlp().graph, config, caller_mapping, back_end.bind());
}

State saved_state(const fs::path& path) {
  auto text = read_text(path);
  auto state = zur_common::json::read_document<State>(text);
  EXPECT_TRUE(state.has_value());
  return state.value_or(State{});
}

// The ranked candidates of the first step, found by letting them all fail once.
const std::vector<Recipe>& ranked_first_step() {
  static const std::vector<Recipe> ranked = [] {
    ScratchDir dir;
    ScriptedBackEnd back_end(candidates([](const Recipe&) { return std::nullopt; }));
    const auto result = run(back_end, config_with(1000, dir.path() / "state.json"));
    EXPECT_TRUE(result.has_value());
    return saved_state(dir.path() / "state.json").visited;
  }();
  return ranked;
}

TEST(LocalPlanSearch, WithoutStepsTheValidatedBaselineIsTheResult) {
  ScriptedBackEnd back_end(candidates([](const Recipe&) { return 1; }));
  std::optional<std::expected<package::local::SearchResult, PackageBuildError>> result;
  const auto events = events_of([&] { result = run(back_end, config_with(0)); });
  ASSERT_TRUE(result->has_value()) << result->error().message();
  EXPECT_EQ((*result)->application.exchange_table_base, kIncumbentCycles);
  EXPECT_EQ(back_end.validations, 1);
  EXPECT_EQ(back_end.mapping_proposals, 0);
  const auto incumbent = with_message(events, "validated search incumbent");
  ASSERT_EQ(incumbent.size(), 1u);
  EXPECT_EQ(incumbent[0]["fields"]["cycles"], "1000");
  EXPECT_EQ(incumbent[0]["fields"]["resuming"], "false");
  EXPECT_TRUE(with_message(events, "evaluating ordered local candidates concurrently").empty());
}

// The peak resident size is the process's whole lifetime's: a search that
// measures its candidates' memory wave by wave never restarts it, so what the
// user's tools (`/usr/bin/time`, getrusage) report of a build is its true peak.
TEST(LocalPlanSearch, MeasuringCandidatesNeverRestartsThePeakResidentSize) {
  constexpr std::size_t kBlock = 256 << 20;
  {
    auto block = std::make_unique_for_overwrite<char[]>(kBlock);
    std::memset(block.get(), 1, kBlock);
    volatile char keep = block[kBlock - 1];
    (void)keep;
  }
  const auto before = zur_common::read_process_memory();
  if (!before.peak_resident || !before.resident) GTEST_SKIP() << "no resident sizes to read";
  ASSERT_GE(*before.peak_resident, *before.resident + kBlock / 2);
  ScriptedBackEnd back_end(candidates([](const Recipe&) { return std::nullopt; }));
  ASSERT_TRUE(run(back_end, config_with(4)).has_value());
  EXPECT_GT(back_end.validations, 1) << "no candidate was measured";
  const auto after = zur_common::read_process_memory();
  ASSERT_TRUE(after.peak_resident.has_value());
  EXPECT_GE(*after.peak_resident, *before.peak_resident);
}

TEST(LocalPlanSearch, AFailingIncumbentFailsTheSearch) {
  ScriptedBackEnd back_end(candidates([](const Recipe&) { return 1; }), true);
  auto result = run(back_end, config_with(8));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), PackageBuildError::invalid("scripted failure"));
}

// The smoke workloads offer few candidates that promise to be faster than
// their baseline (mlp-smoke at 64 tiles: one), so the winner is the third
// ranked candidate when there are that many, else the last one.
TEST(LocalPlanSearch, TheFirstRankedWinnerIsTakenAndOnlyCandidatesUpToItAreCharged) {
  const std::vector<Recipe>& ranked = ranked_first_step();
  ASSERT_FALSE(ranked.empty());
  const std::size_t winner = std::min<std::size_t>(2, ranked.size() - 1);
  ScratchDir dir;
  // The winner is the first to beat the incumbent; the one after it would have been faster still.
  ScriptedBackEnd back_end(candidates([&](const Recipe& recipe) -> std::optional<std::uint64_t> {
    if (recipe == ranked[winner]) return 900;
    if (winner + 1 < ranked.size() && recipe == ranked[winner + 1]) return 800;
    if (winner > 0 && recipe == ranked[0]) return std::nullopt;
    return 1200;
  }));
  std::optional<std::expected<package::local::SearchResult, PackageBuildError>> result;
  const auto events = events_of([&] { result = run(back_end, config_with(winner + 1, dir.path() / "state.json")); });
  ASSERT_TRUE(result->has_value()) << result->error().message();
  EXPECT_EQ((*result)->application.exchange_table_base, 900u);

  const State state = saved_state(dir.path() / "state.json");
  EXPECT_EQ(state.attempts, winner + 1);
  EXPECT_EQ(state.visited, std::vector<Recipe>(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(winner + 1)));
  EXPECT_EQ(state.recipe, ranked[winner]);
  // The winner's alternatives keep every operation the old incumbent had.
  const State first = [&] {
    ScratchDir d;
    ScriptedBackEnd plain(candidates([](const Recipe&) { return std::nullopt; }));
    EXPECT_TRUE(run(plain, config_with(0, d.path() / "state.json")).has_value());
    return saved_state(d.path() / "state.json");
  }();
  for (const auto& [id, plans] : first.alternatives) EXPECT_TRUE(state.alternatives.contains(id)) << id.index;

  const auto evaluating = with_message(events, "evaluating ordered local candidates concurrently");
  ASSERT_EQ(evaluating.size(), 1u);
  EXPECT_EQ(evaluating[0]["fields"]["candidates"], std::to_string(winner + 1));
  EXPECT_TRUE(evaluating[0]["fields"].contains("threads"));

  zur_common::testing::JsonValue span;
  if (winner > 0) {
    const auto failed = with_message(events, "retained feasible incumbent");
    ASSERT_EQ(failed.size(), 1u);
    ASSERT_TRUE(package_search_test::inside_span(failed[0], "local_candidate", &span));
    EXPECT_EQ(span["attempt"], "0");
    EXPECT_EQ(failed[0]["fields"]["error"], "\"invalid package build: scripted failure\"");
  }
  if (winner > 1) {
    const auto slower = with_message(events, "retained faster incumbent");
    ASSERT_EQ(slower.size(), 1u);
    ASSERT_TRUE(package_search_test::inside_span(slower[0], "local_candidate", &span));
    EXPECT_EQ(span["attempt"], "1");
    EXPECT_EQ(slower[0]["fields"]["candidate_cycles"], "1200");
    EXPECT_EQ(slower[0]["fields"]["cycles"], "1000");
  }

  const auto accepted = with_message(events, "accepted local layout improvement");
  ASSERT_EQ(accepted.size(), 1u);
  EXPECT_EQ(accepted[0]["fields"]["attempt"], std::to_string(winner));
  EXPECT_EQ(accepted[0]["fields"]["before"], "1000");
  EXPECT_EQ(accepted[0]["fields"]["after"], "900");
  EXPECT_TRUE(accepted[0]["fields"].contains("changed_operations"));
  EXPECT_TRUE(accepted[0]["fields"].contains("opened_boundaries"));
}

// A GEMM of a host input [1, T, 64] by a parameter [1, 64, w T] in the
// input formats of gemm-smoke; returns its result.
graph::ValueId add_gemm(baseline_smoke::Workload& w, const std::string& suffix, std::uint32_t width) {
  const std::uint16_t tiles = w.config.tile_count;
  const auto left = *w.graph.host_input("left" + suffix, graph::TensorShape{1, tiles, 64});
  const auto right = *w.graph.parameter("right" + suffix, graph::TensorShape{1, 64, width * tiles});
  w.config = std::move(w.config)
                 .with_input(left, baseline_smoke::f16_format(mid::layout::Layout::amp_left(64, tiles)))
                 .with_input(right, baseline_smoke::f16_format(mid::layout::Layout::block_major_matrix(64, tiles)));
  return *w.graph.gemm(left, right);
}

// One such GEMM for each width, each result an output. Every GEMM has plans
// its planner passed over that promise to be faster, by a margin of their
// own, so the first step offers several candidates with distinct estimates.
baseline_smoke::Workload separate_gemms(std::uint16_t tiles, const std::vector<std::uint32_t>& widths) {
  baseline_smoke::Workload w{.graph = {}, .config = mid::PipelineConfig(tiles)};
  std::vector<graph::ValueId> outputs;
  for (std::size_t i = 0; i < widths.size(); ++i) outputs.push_back(add_gemm(w, "." + std::to_string(i), widths[i]));
  (void)w.graph.set_outputs(outputs);
  return w;
}

// The GEMM of gemm-smoke followed by two GELUs. Opening the boundary of the
// GEMM's or the first GELU's result promises to be faster and leaves its
// consumer to be planned again.
baseline_smoke::Workload gemm_and_two_gelus(std::uint16_t tiles) {
  baseline_smoke::Workload w{.graph = {}, .config = mid::PipelineConfig(tiles)};
  const auto out = *w.graph.gelu(*w.graph.gelu(add_gemm(w, "", 64)));
  (void)w.graph.set_outputs({out});
  return w;
}

// The candidates of the first step of a search of `w`, lowest estimate
// first: every one is built once when all of them fail.
std::vector<std::pair<std::uint64_t, Recipe>> candidates_by_estimate(const baseline_smoke::Workload& w) {
  ScriptedBackEnd back_end(candidates([](const Recipe&) { return std::nullopt; }));
  mid::PipelineConfig config = w.config;
  config.optimization_steps = 1000;
  EXPECT_TRUE(package::local::optimize(w.graph, config, std::nullopt, back_end.bind()).has_value());
  std::vector<std::pair<std::uint64_t, Recipe>> built;
  for (std::size_t i = 1; i < back_end.validated.size(); ++i) {
    built.emplace_back(back_end.estimates[i], back_end.validated[i]);
  }
  std::ranges::stable_sort(built, {}, [](const auto& candidate) { return candidate.first; });
  return built;
}

// Six candidates of distinct estimates and five builds left: the search
// keeps the five lowest estimates, builds them lowest first and takes the
// first that beats the incumbent, the third, although the fourth would have
// been faster still. On one thread nothing after the winner is built.
TEST(LocalPlanSearch, CandidatesAreBuiltInAscendingEstimateUpToTheFirstWinner) {
  const baseline_smoke::Workload w = separate_gemms(16, {192, 320, 448});
  const auto ranked = candidates_by_estimate(w);
  ASSERT_EQ(ranked.size(), 6u);
  for (std::size_t i = 1; i < ranked.size(); ++i) ASSERT_LT(ranked[i - 1].first, ranked[i].first) << i;
  const std::optional<std::uint64_t> measured[] = {std::nullopt, 1200, 900, 800, 850, 700};
  ScriptedBackEnd back_end(candidates([&](const Recipe& recipe) -> std::optional<std::uint64_t> {
    for (std::size_t i = 0; i < ranked.size(); ++i) {
      if (ranked[i].second == recipe) return measured[i];
    }
    return 1100;  // the candidates of the next step
  }));
  ScratchDir dir;
  mid::PipelineConfig config = w.config;
  config.optimization_steps = 5;
  config.save_search_state = dir.path() / "state.json";
  std::optional<std::expected<package::local::SearchResult, PackageBuildError>> result;
  const auto events = events_of([&] {
    tbb::task_arena(1).execute(
        [&] { result = package::local::optimize(w.graph, config, std::nullopt, back_end.bind()); });
  });
  ASSERT_TRUE(result->has_value()) << result->error().message();
  EXPECT_EQ((*result)->application.exchange_table_base, 900u);

  // Each recipe by its rank, -1 for the candidates of the next step.
  const auto ranks = [&](std::span<const Recipe> recipes) {
    std::vector<int> out;
    for (const Recipe& recipe : recipes) {
      const auto at = std::ranges::find(ranked, recipe, [](const auto& candidate) { return candidate.second; });
      out.push_back(at == ranked.end() ? -1 : static_cast<int>(at - ranked.begin()));
    }
    return out;
  };
  // After the incumbent, the three lowest estimates in ascending order, then
  // only candidates of the next step.
  const std::vector<int> built = ranks(std::span(back_end.validated).subspan(1));
  ASSERT_GE(built.size(), 3u);
  EXPECT_EQ(std::vector<int>(built.begin(), built.begin() + 3), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(std::ranges::count_if(built.begin() + 3, built.end(), [](int rank) { return rank >= 0; }), 0);
  const auto evaluating = with_message(events, "evaluating ordered local candidates concurrently");
  ASSERT_FALSE(evaluating.empty());
  EXPECT_EQ(evaluating[0]["fields"]["candidates"], "5");
  const auto accepted = with_message(events, "accepted local layout improvement");
  ASSERT_EQ(accepted.size(), 1u);
  EXPECT_EQ(accepted[0]["fields"]["attempt"], "2");
  EXPECT_EQ(accepted[0]["fields"]["after"], "900");

  // The winner's step charged the builds up to it and marked them visited;
  // every later build was charged once, under the next attempt number.
  const State state = saved_state(dir.path() / "state.json");
  EXPECT_EQ(ranks(std::span(&state.recipe, 1)), std::vector<int>{2});
  EXPECT_EQ(ranks(state.visited), built);
  EXPECT_EQ(state.attempts, built.size());
  std::vector<std::string> attempts;
  for (const std::string message : {"retained feasible incumbent", "retained faster incumbent"}) {
    for (const auto& event : with_message(events, message)) {
      zur_common::testing::JsonValue span;
      ASSERT_TRUE(package_search_test::inside_span(event, "local_candidate", &span));
      attempts.push_back(span["attempt"].as_string());
    }
  }
  std::ranges::sort(attempts, {}, [](const std::string& a) { return std::stoull(a); });
  std::vector<std::string> expected = {"0", "1"};
  for (std::uint64_t a = 3; a < state.attempts; ++a) expected.push_back(std::to_string(a));
  EXPECT_EQ(attempts, expected);
}

// Only candidates that open a boundary succeed, so the winner plans a
// consumer of its own: its alternatives for that operation stay, and the old
// incumbent's fill in only the operations the winner did not plan.
// A candidate built beside the leader that fails to allocate ends the search
// with that failure, which the program reports as its out-of-memory error:
// whether its wave's leader lost, so that the wave waited for it, or won and
// left it running until the search joined it at its end.
TEST(LocalPlanSearch, AnAllocationFailureBesideTheLeaderReachesTheCaller) {
  if (tbb::this_task_arena::max_concurrency() < 2) GTEST_SKIP() << "a wave of one candidate has no follower";
  const baseline_smoke::Workload w = separate_gemms(16, {192, 320, 448});
  const auto ranked = candidates_by_estimate(w);
  ASSERT_GE(ranked.size(), 2u);
  for (const bool leader_wins : {true, false}) {
    auto follower_started = std::make_shared<std::atomic<bool>>(false);
    ScriptedBackEnd back_end(candidates([&](const Recipe& recipe) -> std::optional<std::uint64_t> {
      if (recipe == ranked[1].second) {
        *follower_started = true;
        throw std::bad_alloc();
      }
      if (recipe != ranked[0].second) return 1200;
      // The leader decides only once its follower is under way.
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!*follower_started && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      return leader_wins ? std::optional<std::uint64_t>(900) : std::nullopt;
    }));
    mid::PipelineConfig config = w.config;
    config.optimization_steps = 5;
    // In a process of its own: the waves are sized from the growth of the
    // process's lifetime peak, which this test program's earlier tests have
    // set far above what a scripted candidate takes.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
          try {
            (void)package::local::optimize(w.graph, config, std::nullopt, back_end.bind());
          } catch (const std::bad_alloc&) {
            std::_Exit(*follower_started ? 3 : 4);
          }
          std::_Exit(5);
        },
        ::testing::ExitedWithCode(3), "")
        << "leader wins: " << leader_wins;
  }
}

TEST(LocalPlanSearch, TheWinnersAlternativesAreCompletedByTheIncumbentsForOtherOperations) {
  const baseline_smoke::Workload w = gemm_and_two_gelus(16);
  ScriptedBackEnd back_end(candidates([](const Recipe& recipe) -> std::optional<std::uint64_t> {
    if (recipe.open_boundaries.empty()) return std::nullopt;
    return 900;
  }));
  ScratchDir dir;
  mid::PipelineConfig config = w.config;
  config.optimization_steps = 8;
  config.save_search_state = dir.path() / "state.json";
  const auto result = package::local::optimize(w.graph, config, std::nullopt, back_end.bind());
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->application.exchange_table_base, 900u);

  const State state = saved_state(dir.path() / "state.json");
  const auto winner = std::ranges::find(back_end.validated, state.recipe);
  ASSERT_NE(winner, back_end.validated.end());
  const Alternatives& incumbent = back_end.alternatives.front();
  const Alternatives& own = back_end.alternatives[static_cast<std::size_t>(winner - back_end.validated.begin())];
  // The case needs an operation both planned, with other alternatives.
  ASSERT_TRUE(std::ranges::any_of(own, [&](const auto& entry) {
    const auto old = incumbent.find(entry.first);
    return old != incumbent.end() && old->second != entry.second;
  }));
  ASSERT_LT(own.size(), incumbent.size());
  // Every operation's alternatives after the step, by whose they are.
  std::map<std::uint32_t, std::string> expected;
  for (const auto& [id, plans] : incumbent) expected[id.index] = "incumbent";
  for (const auto& [id, plans] : own) expected[id.index] = "winner";
  std::map<std::uint32_t, std::string> kept;
  for (const auto& [id, plans] : state.alternatives) {
    const auto mine = own.find(id);
    const auto old = incumbent.find(id);
    kept[id.index] = mine != own.end() && mine->second == plans     ? "winner"
                     : old != incumbent.end() && old->second == plans ? "incumbent"
                                                                      : "neither";
  }
  EXPECT_EQ(kept, expected);
}

TEST(LocalPlanSearch, EqualCyclesRetainTheIncumbentAndAllFailedStepChargesEveryCandidate) {
  const std::vector<Recipe>& ranked = ranked_first_step();
  ScriptedBackEnd back_end(candidates([](const Recipe&) { return kIncumbentCycles; }));
  ScratchDir dir;
  std::optional<std::expected<package::local::SearchResult, PackageBuildError>> result;
  const auto events = events_of([&] { result = run(back_end, config_with(1000, dir.path() / "state.json")); });
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ((*result)->application.exchange_table_base, kIncumbentCycles);
  const State state = saved_state(dir.path() / "state.json");
  // One step charges them all; the next finds every proposal visited and ends.
  EXPECT_EQ(state.attempts, ranked.size());
  EXPECT_EQ(state.visited, ranked);
  EXPECT_EQ(back_end.validations, static_cast<int>(1 + ranked.size()));
  EXPECT_EQ(with_message(events, "retained faster incumbent").size(), ranked.size());
  EXPECT_EQ(with_message(events, "evaluating ordered local candidates concurrently").size(), 1u);
  EXPECT_TRUE(with_message(events, "accepted local layout improvement").empty());
}

// The search lowers a step's candidates beside the work before it: beside
// the incumbent's validation for the first step, beside the previous step's
// first two candidates for a later one, kept when that candidate wins. Every
// step here is won by the same candidate, the first or the second, so each
// step after the first builds what was lowered ahead; a search resumed from
// the state one step saved lowers that step afresh, and must build and save
// the same.
TEST(LocalPlanSearch, StepsLoweredAheadBuildWhatAResumedSearchBuilds) {
  // Three GEMMs, each with faster plans: a step improving one leaves candidates for the others.
  const baseline_smoke::Workload w = separate_gemms(16, {192, 320, 448});
  for (const std::size_t winner : {0u, 1u}) {
    SCOPED_TRACE(winner);
    const std::size_t per_step = winner + 1;
    // Each step's first `winner` validations lose; the next wins, 100 cycles
    // faster than the winner before.
    const auto won_by_winner = [&] {
      return candidates([calls = std::make_shared<std::atomic<std::uint64_t>>(0),
                         per_step](const Recipe&) -> std::optional<std::uint64_t> {
        const std::uint64_t call = ++*calls;
        if (call % per_step != 0) return kIncumbentCycles + 1;
        return kIncumbentCycles - 100 * (call / per_step);
      });
    };
    const auto search = [&](ScriptedBackEnd& back_end, std::uint64_t steps, const fs::path& save,
                            std::optional<fs::path> load = std::nullopt) {
      mid::PipelineConfig config = w.config;
      config.optimization_steps = steps * per_step;
      config.save_search_state = save;
      config.load_search_state = std::move(load);
      // On one thread, so that a step's candidates are built one at a time,
      // in order, and no follower is built beside the first.
      tbb::task_arena(1).execute([&] {
        const auto result = package::local::optimize(w.graph, config, std::nullopt, back_end.bind());
        EXPECT_TRUE(result.has_value()) << result.error().message();
      });
    };
    ScratchDir dir;
    const fs::path after_one = dir.path() / "one.json";
    const fs::path after_three = dir.path() / "three.json";
    const fs::path resumed_three = dir.path() / "resumed.json";

    ScriptedBackEnd three_steps(won_by_winner());
    search(three_steps, 3, after_three);
    ScriptedBackEnd one_step(won_by_winner());
    search(one_step, 1, after_one);
    ScriptedBackEnd resumed(won_by_winner());
    search(resumed, 2, resumed_three, after_one);

    // The incumbent, then each step's candidates up to its winner; the
    // resumed search validates its incumbent again.
    ASSERT_EQ(three_steps.validated.size(), 1 + 3 * per_step);
    ASSERT_EQ(one_step.validated.size(), 1 + per_step);
    ASSERT_EQ(resumed.validated.size(), 1 + 2 * per_step);
    for (std::size_t i = 1; i <= per_step; ++i) EXPECT_EQ(one_step.validated[i], three_steps.validated[i]) << i;
    EXPECT_EQ(resumed.validated[0], three_steps.validated[per_step]);
    for (std::size_t i = 1; i < resumed.validated.size(); ++i) {
      EXPECT_EQ(resumed.validated[i], three_steps.validated[i + per_step]) << i;
      EXPECT_EQ(resumed.estimates[i], three_steps.estimates[i + per_step]) << i;
      EXPECT_EQ(resumed.alternatives[i], three_steps.alternatives[i + per_step]) << i;
    }

    const State ahead = saved_state(after_three);
    const State afresh = saved_state(resumed_three);
    EXPECT_EQ(ahead.attempts, 3 * per_step);
    EXPECT_EQ(afresh.attempts, ahead.attempts);
    EXPECT_EQ(afresh.visited, ahead.visited);
    EXPECT_EQ(afresh.recipe, ahead.recipe);
    EXPECT_EQ(afresh.alternatives, ahead.alternatives);
  }
}

// A candidate the back end stops by its cycles lower bound leaves the search
// exactly as the same candidate losing in full: the same winner, charges,
// visited list and saved state.
TEST(LocalPlanSearch, ACandidateStoppedByItsBoundCountsAsALosingOne) {
  const std::vector<Recipe>& ranked = ranked_first_step();
  ASSERT_FALSE(ranked.empty());
  const auto measure = candidates([&](const Recipe& recipe) -> std::optional<std::uint64_t> {
    if (ranked.size() > 1 && recipe == ranked[1]) return 900;
    return 1200;
  });
  const auto search = [&](bool stop_first) {
    ScratchDir dir;
    ScriptedBackEnd back_end(measure);
    if (stop_first) back_end.bounded.push_back(ranked[0]);
    std::optional<std::expected<package::local::SearchResult, PackageBuildError>> result;
    const auto events = events_of([&] { result = run(back_end, config_with(2, dir.path() / "state.json")); });
    EXPECT_TRUE(result->has_value());
    return std::tuple{result->has_value() ? (*result)->application.exchange_table_base : 0u,
                      read_text(dir.path() / "state.json"), back_end.cycles_to_beat,
                      with_message(events, "retained faster incumbent")};
  };
  const auto [full_result, full_state, full_beats, full_retained] = search(false);
  const auto [stopped_result, stopped_state, stopped_beats, stopped_retained] = search(true);
  EXPECT_EQ(stopped_result, full_result);
  EXPECT_EQ(stopped_state, full_state);
  const auto saved = zur_common::json::read_document<State>(full_state);
  ASSERT_TRUE(saved.has_value() && !saved->visited.empty());
  EXPECT_EQ(saved->visited.front(), ranked[0]);

  // The incumbent is validated without cycles to beat; the first candidate,
  // alone in its wave, must beat the incumbent's cycles.
  for (const auto& beats : {stopped_beats, full_beats}) {
    ASSERT_GE(beats.size(), 2u);
    EXPECT_EQ(beats[0], std::nullopt);
    EXPECT_EQ(beats[1], std::optional<std::uint64_t>(kIncumbentCycles));
  }
  ASSERT_FALSE(stopped_retained.empty());
  ASSERT_FALSE(full_retained.empty());
  EXPECT_EQ(stopped_retained[0]["fields"]["bounded"], "true");
  EXPECT_EQ(stopped_retained[0]["fields"]["cycles"], "1000");
  EXPECT_EQ(full_retained[0]["fields"]["candidate_cycles"], "1200");
}

TEST(LocalPlanSearch, AResumedSearchContinuesFromItsAttemptsWithinItsSteps) {
  ScratchDir dir;
  const fs::path path = dir.path() / "state.json";
  ScriptedBackEnd first(candidates([](const Recipe&) { return std::nullopt; }));
  ASSERT_TRUE(run(first, config_with(0, path)).has_value());
  State state = saved_state(path);
  state.attempts = 12;
  write_text(path, zur_common::json::write_document(state));

  ScriptedBackEnd resumed(candidates([](const Recipe&) { return std::nullopt; }));
  std::optional<std::expected<package::local::SearchResult, PackageBuildError>> result;
  const auto events = events_of([&] { result = run(resumed, config_with(8, path, path)); });
  ASSERT_TRUE(result->has_value()) << result->error().message();
  const std::size_t built = std::min<std::size_t>(8, ranked_first_step().size());
  EXPECT_EQ(resumed.validations, static_cast<int>(1 + built));
  std::vector<std::string> attempts;
  for (const auto& event : with_message(events, "retained feasible incumbent")) {
    zur_common::testing::JsonValue span;
    ASSERT_TRUE(package_search_test::inside_span(event, "local_candidate", &span));
    attempts.push_back(span["attempt"].as_string());
  }
  std::ranges::sort(attempts, {}, [](const std::string& a) { return std::stoull(a); });
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < built; ++i) expected.push_back(std::to_string(12 + i));
  EXPECT_EQ(attempts, expected);
  EXPECT_EQ(saved_state(path).attempts, 12 + built);
  const auto incumbent = with_message(events, "validated search incumbent");
  ASSERT_EQ(incumbent.size(), 1u);
  EXPECT_EQ(incumbent[0]["fields"]["resuming"], "true");
  EXPECT_EQ(with_message(events, "loaded mid-plan search state").size(), 1u);

  // A budget beyond u64 is refused.
  state.attempts = std::numeric_limits<std::uint64_t>::max();
  write_text(path, zur_common::json::write_document(state));
  ScriptedBackEnd overflowing(candidates([](const Recipe&) { return std::nullopt; }));
  auto overflow = run(overflowing, config_with(1, std::nullopt, path));
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(overflow.error(), PackageBuildError::invalid("search step budget overflow"));
}

TEST(LocalPlanSearch, CheckpointsOfAnotherGraphTileCountOrMappingAreRefused) {
  ScratchDir dir;
  const fs::path path = dir.path() / "state.json";
  ScriptedBackEnd first(candidates([](const Recipe&) { return std::nullopt; }));
  ASSERT_TRUE(run(first, config_with(0, path)).has_value());
  const PackageBuildError mismatch =
      PackageBuildError::invalid("search state does not match this graph/configuration or schema");

  ScriptedBackEnd back_end(candidates([](const Recipe&) { return std::nullopt; }));
  EXPECT_EQ(run(back_end, config_with(0, std::nullopt, path), std::vector<std::uint16_t>(64, 0)).error(), mismatch);
  baseline_smoke::Workload other = baseline_smoke::gemm_smoke(64);
  other.config.load_search_state = path;
  EXPECT_EQ(package::local::optimize(other.graph, other.config, std::nullopt, back_end.bind()).error(), mismatch);
  baseline_smoke::Workload bigger = baseline_smoke::mlp_smoke(128);
  bigger.config.load_search_state = path;
  EXPECT_EQ(package::local::optimize(bigger.graph, bigger.config, std::nullopt, back_end.bind()).error(), mismatch);

  // Other steps, paths, profile directory and diagnostics switch are fine.
  mid::PipelineConfig changed = config_with(0, dir.path() / "elsewhere/state.json", path);
  changed.memory_profile_directory = dir.path() / "no-such-profiles";
  changed.exchange_diagnostics = true;
  auto accepted = run(back_end, changed);
  EXPECT_TRUE(accepted.has_value()) << accepted.error().message();
}

// A checkpoint of the right graph and configuration that names an operation
// or input the graph lacks (edited by hand, or grown by a bug) is refused
// rather than silently resumed; each field that names graph ids is tried.
TEST(LocalPlanSearch, CheckpointsNamingOperationsOrInputsTheGraphLacksAreRefused) {
  ScratchDir dir;
  const fs::path path = dir.path() / "state.json";
  ScriptedBackEnd first(candidates([](const Recipe&) { return std::nullopt; }));
  ASSERT_TRUE(run(first, config_with(0, path)).has_value());
  const State saved = saved_state(path);
  ASSERT_FALSE(saved.alternatives.empty());
  ASSERT_FALSE(saved.inputs.empty());
  const auto& [planned, plans] = *saved.alternatives.begin();
  ASSERT_FALSE(plans.empty());
  ASSERT_EQ(mlp().graph.operations.size(), 4u);
  const graph::OperationId absent{99};

  struct Case {
    const char* name;
    std::function<void(State&)> edit;
  };
  const Case cases[] = {
      {"plan", [&](State& s) { s.recipe.plans[absent] = plans.front(); }},
      {"open boundary", [&](State& s) { s.recipe.open_boundaries.insert(absent); }},
      {"early cast", [&](State& s) { s.recipe.early_casts.insert(absent); }},
      {"alternatives", [&](State& s) { s.alternatives[absent] = plans; }},
      {"visited recipe", [&](State& s) { s.visited.emplace_back().early_casts.insert(absent); }},
      {"input", [&](State& s) { s.inputs[graph::ValueId{999}] = s.inputs.begin()->second; }},
  };
  const PackageBuildError mismatch =
      PackageBuildError::invalid("search state does not match this graph/configuration or schema");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    State edited = saved;
    c.edit(edited);
    write_text(path, zur_common::json::write_document(edited));
    ScriptedBackEnd back_end(candidates([](const Recipe&) { return std::nullopt; }));
    auto resumed = run(back_end, config_with(0, std::nullopt, path));
    ASSERT_FALSE(resumed.has_value());
    EXPECT_EQ(resumed.error(), mismatch);
    EXPECT_EQ(back_end.validations, 0);
  }

  // The same plan under an operation the graph has resumes.
  State edited = saved;
  edited.recipe.plans[planned] = plans.front();
  write_text(path, zur_common::json::write_document(edited));
  ScriptedBackEnd back_end(candidates([](const Recipe&) { return std::nullopt; }));
  auto resumed = run(back_end, config_with(0, std::nullopt, path));
  EXPECT_TRUE(resumed.has_value()) << resumed.error().message();
}

TEST(LocalPlanSearch, WritesMemoryProfilesOfTheIncumbentAndOfEveryBuiltCandidate) {
  ScratchDir dir;
  mid::PipelineConfig config = config_with(2);
  config.memory_profile_directory = dir.path();
  ScriptedBackEnd back_end(candidates([](const Recipe&) { return std::nullopt; }));
  ASSERT_TRUE(run(back_end, config).has_value());
  std::vector<std::string> scopes;
  const std::string suffix = "-" + std::to_string(::getpid()) + "-";
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    const std::string name = entry.path().filename();
    if (!name.ends_with(".json")) continue;
    scopes.push_back(name.substr(0, name.find(suffix)));
  }
  std::ranges::sort(scopes);
  // The mapping step proposes nothing; the one step builds up to two candidates.
  std::vector<std::string> expected = {"baseline"};
  for (std::size_t i = 0; i < std::min<std::size_t>(2, ranked_first_step().size()); ++i)
    expected.push_back("local-0-candidate-" + std::to_string(i));
  EXPECT_EQ(scopes, expected);
}

TEST(LocalPlanSearch, TileMappingStep) {
  const std::vector<std::uint16_t> proposal = [] {
    std::vector<std::uint16_t> m(64);
    for (std::uint16_t i = 0; i < 64; ++i) m[i] = static_cast<std::uint16_t>(63 - i);
    return m;
  }();
  struct Case {
    std::string name;
    std::optional<std::expected<Mapping, PackageBuildError>> proposed;
    std::optional<std::uint64_t> mapped_cycles;
    std::string event;
    std::uint64_t attempts;  // after the mapping step
    Mapping mapping;         // in the state afterwards
    // The mapping attempt starts from the incumbent's expansion.
    std::vector<std::string> hand_overs;
  };
  const std::vector<Case> cases = {
      {"faster", Mapping(proposal), 900, "accepted tile mapping improvement", 1, proposal, {"empty", "held"}},
      {"as fast", Mapping(proposal), 1000, "retained incumbent tile mapping", 1, std::nullopt, {"empty", "held"}},
      {"failing", Mapping(proposal), std::nullopt, "retained feasible tile mapping", 1, std::nullopt,
       {"empty", "held"}},
      {"nothing proposed", std::nullopt, std::nullopt, "", 0, std::nullopt, {"empty", "none"}},
      {"estimate failed", std::unexpected(PackageBuildError::invalid("no model")), std::nullopt,
       "retained incumbent after mapping estimate failed", 0, std::nullopt, {"empty", "none"}},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    // Every candidate is slower, so only the mapping step can change anything.
    ScriptedBackEnd back_end([&](const Recipe&, const Mapping& mapping) -> std::optional<std::uint64_t> {
      if (mapping) return c.mapped_cycles;
      return 1100;
    });
    back_end.proposed_mapping = c.proposed;
    std::optional<std::expected<package::local::SearchResult, PackageBuildError>> result;
    const auto events = events_of([&] { result = run(back_end, config_with(1, dir.path() / "state.json")); });
    ASSERT_TRUE(result->has_value()) << c.name;
    EXPECT_EQ(back_end.mapping_proposals, 1) << c.name;
    const State state = saved_state(dir.path() / "state.json");
    EXPECT_TRUE(state.mapping_checked) << c.name;
    EXPECT_EQ(state.mapping, c.mapping) << c.name;
    // The mapping step's charge, then one slower candidate while budget is left.
    EXPECT_EQ(state.attempts, 1u) << c.name;
    EXPECT_EQ(back_end.validations, 2) << c.name;
    EXPECT_EQ(back_end.hand_overs, c.hand_overs) << c.name;
    // Without a mapping attempt the search lets the incumbent's expansion go at once.
    EXPECT_EQ(back_end.handed_graph_alive, (std::vector<bool>{false, c.attempts == 1})) << c.name;
    EXPECT_EQ(with_message(events, "retained faster incumbent").size(), 1 - c.attempts) << c.name;
    if (!c.event.empty()) {
      const auto found = with_message(events, c.event);
      ASSERT_EQ(found.size(), 1u) << c.name;
      if (c.name == "faster") {
        EXPECT_EQ(found[0]["fields"]["before"], "1000");
        EXPECT_EQ(found[0]["fields"]["after"], "900");
        EXPECT_EQ((*result)->application.exchange_table_base, 900u);
      }
      if (c.name == "failing" || c.name == "estimate failed") {
        EXPECT_TRUE(found[0]["fields"].contains("error"));
      }
    }
  }

  // A caller's mapping suppresses the step; the candidates are built with it.
  ScriptedBackEnd with_caller([&](const Recipe&, const Mapping& mapping) -> std::optional<std::uint64_t> {
    EXPECT_EQ(mapping, Mapping(proposal));
    return 1100;
  });
  ASSERT_TRUE(run(with_caller, config_with(2), proposal).has_value());
  EXPECT_EQ(with_caller.mapping_proposals, 0);
  // Nothing would take the incumbent's expansion, so none is asked for.
  ASSERT_FALSE(with_caller.hand_overs.empty());
  EXPECT_TRUE(std::ranges::all_of(with_caller.hand_overs, [](const std::string& h) { return h == "none"; }));

  // Only the mapping attempt gets the incumbent's expansion; the candidates
  // that follow neither get it nor find it still alive, but for the next
  // step's first, which may be validated beside the attempt. It is let go
  // with the attempt.
  ScriptedBackEnd followed([&](const Recipe&, const Mapping&) -> std::optional<std::uint64_t> { return 1100; });
  followed.proposed_mapping = Mapping(proposal);
  ASSERT_TRUE(run(followed, config_with(2)).has_value());
  ASSERT_GE(followed.hand_overs.size(), 3u);
  EXPECT_EQ(followed.hand_overs[0], "empty");
  EXPECT_EQ(std::ranges::count(followed.hand_overs, std::string("held")), 1);
  for (std::size_t i = 1; i < followed.hand_overs.size(); ++i) {
    if (followed.hand_overs[i] == "held") {
      EXPECT_TRUE(followed.handed_graph_alive[i]) << i;
      continue;
    }
    EXPECT_EQ(followed.hand_overs[i], "none") << i;
    if (followed.validated[i] != ranked_first_step()[0]) {
      EXPECT_FALSE(followed.handed_graph_alive[i]) << i;
    }
  }
  EXPECT_TRUE(followed.handed_graph.expired());

  ScriptedBackEnd without_steps(candidates([](const Recipe&) { return 1100; }));
  ASSERT_TRUE(run(without_steps, config_with(0)).has_value());
  EXPECT_EQ(without_steps.hand_overs, std::vector<std::string>{"none"});
}

// The next step's first candidate is validated beside the tile-mapping
// attempt, from the schedule recipes held before it; the search takes the
// same course and ends with the same result as one validating it after.
TEST(LocalPlanSearch, TheNextStepsFirstCandidateIsValidatedBesideTheTileMappingAttempt) {
  const Mapping proposal = [] {
    std::vector<std::uint16_t> m(64);
    for (std::uint16_t i = 0; i < 64; ++i) m[i] = static_cast<std::uint16_t>(63 - i);
    return m;
  }();
  const Recipe first = ranked_first_step()[0];
  const auto recipe = [](std::uint64_t fingerprint) {
    return std::make_shared<const exchange::reuse::ScheduleRecipe>(
        exchange::reuse::ScheduleRecipe{{}, {}, {}, fingerprint});
  };
  const auto made_by_mapping = recipe(7);
  const auto made_by_first = recipe(3);

  // Retained attempt: the first candidate wins at 900 and is validated once,
  // while the attempt is running; it keeps the attempt's recipes as the
  // search's, and its own.
  {
    ScriptedBackEnd back_end([&](const Recipe&, const Mapping& mapping) -> std::optional<std::uint64_t> {
      return mapping ? 1000 : 900;
    });
    back_end.proposed_mapping = proposal;
    std::mutex mutex;
    std::condition_variable started;
    bool first_started = false;
    bool beside = false;
    back_end.during = [&](const Recipe& validated, const Mapping& mapping, exchange::reuse::ExchangeScheduleCache& recipes) {
      std::unique_lock lock(mutex);
      if (mapping) {
        beside = started.wait_for(lock, std::chrono::seconds(20), [&] { return first_started; });
        recipes.insert(low::graph::ExchangePhaseId{7}, made_by_mapping);
      } else if (validated == first) {
        first_started = true;
        started.notify_all();
        recipes.insert(low::graph::ExchangePhaseId{3}, made_by_first);
      }
    };
    const auto result = run(back_end, config_with(2));
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(beside);
    EXPECT_EQ(result->application.exchange_table_base, 900u);
    EXPECT_EQ(std::ranges::count(back_end.validated, first), 1);
    const exchange::reuse::RecipeMap expected = {{low::graph::ExchangePhaseId{3}, made_by_first},
                                                 {low::graph::ExchangePhaseId{7}, made_by_mapping}};
    EXPECT_EQ(result->plan.schedule_recipes.recipes(), expected);
  }

  // Accepted attempt: what the first candidate gave without the mapping
  // (800) no longer counts; under the accepted mapping it gives 850.
  {
    ScriptedBackEnd back_end([&](const Recipe& validated, const Mapping& mapping) -> std::optional<std::uint64_t> {
      if (validated == first) return mapping ? 850 : 800;
      return mapping ? 900 : 1100;
    });
    back_end.proposed_mapping = proposal;
    const auto result = run(back_end, config_with(2));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->application.exchange_table_base, 850u);
  }
}

// An attempt started beside the incumbent's validation has mostly run when
// the search takes it, and the recipes it leaves would send the next step's
// first candidate, had it started beside the attempt, to be built again
// once the step starts: that candidate is built by its step alone.
TEST(LocalPlanSearch, AfterAnAttemptBesideTheIncumbentTheNextStepBuildsItsCandidatesOnce) {
  if (tbb::this_task_arena::max_concurrency() < 2) GTEST_SKIP() << "nothing runs beside the attempt on one core";
  Mapping proposal = std::vector<std::uint16_t>(64);
  for (std::uint16_t i = 0; i < 64; ++i) (*proposal)[i] = static_cast<std::uint16_t>(63 - i);
  const Recipe first = ranked_first_step()[0];
  const low::graph::ExchangePhaseId mapped{7};
  const auto made_by_mapping =
      std::make_shared<const exchange::reuse::ScheduleRecipe>(exchange::reuse::ScheduleRecipe{{}, {}, {}, 7});

  ScriptedBackEnd back_end([&](const Recipe&, const Mapping& mapping) -> std::optional<std::uint64_t> {
    return mapping ? 1000 : 900;
  });
  back_end.proposed_mapping = proposal;
  back_end.reports_placed = true;
  back_end.during = [&](const Recipe& validated, const Mapping& mapping, exchange::reuse::ExchangeScheduleCache& recipes) {
    if (mapping) {
      recipes.insert(mapped, made_by_mapping);
    } else if (validated == first && recipes.journal()) {
      // The candidate looks up the phase the attempt schedules.
      recipes.journal()->record({.phase = mapped, .found = recipes.recipe(mapped), .fingerprint = 7, .transfers = 0});
    }
  };
  const auto result = run(back_end, config_with(2));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->application.exchange_table_base, 900u);
  EXPECT_EQ(std::ranges::count(back_end.validated, first), 1);
}

// The tile-mapping attempt started beside the incumbent's validation, the
// work run ahead likeliest to run out of memory, ends the search with its
// allocation failure, which the program reports as its out-of-memory error:
// the failure reaches the caller, neither lost nor ending the process.
TEST(LocalPlanSearch, AnAllocationFailureInTheTileMappingAttemptReachesTheCaller) {
  Mapping proposal = std::vector<std::uint16_t>(64);
  for (std::uint16_t i = 0; i < 64; ++i) (*proposal)[i] = static_cast<std::uint16_t>(63 - i);
  if (tbb::this_task_arena::max_concurrency() < 2) GTEST_SKIP() << "nothing runs beside the incumbent on one core";
  // The rest of the incumbent's validation waits for the attempt to start,
  // and notes that it did.
  struct Meeting {
    std::mutex mutex;
    std::condition_variable started;
    bool attempt_started = false;
    bool beside = false;
  };
  const auto meeting = std::make_shared<Meeting>();
  ScriptedBackEnd back_end(candidates([](const Recipe&) { return 900; }));
  back_end.proposed_mapping = proposal;
  back_end.reports_placed = true;
  back_end.incumbent_after_placement = [meeting](exchange::reuse::ExchangeScheduleCache&) {
    std::unique_lock lock(meeting->mutex);
    meeting->beside =
        meeting->started.wait_for(lock, std::chrono::seconds(20), [&] { return meeting->attempt_started; });
  };
  back_end.during = [meeting](const Recipe&, const Mapping& mapping, exchange::reuse::ExchangeScheduleCache&) {
    if (!mapping) return;
    {
      const std::lock_guard lock(meeting->mutex);
      // Only once: an attempt whose failure was dropped would be validated
      // again, and pass.
      if (meeting->attempt_started) return;
      meeting->attempt_started = true;
    }
    meeting->started.notify_all();
    throw std::bad_alloc();
  };
  // In a process of its own: the search decides from the process's memory
  // readings whether the attempt runs beside.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        try {
          (void)run(back_end, config_with(2));
        } catch (const std::bad_alloc&) {
          std::_Exit(meeting->beside ? 3 : 4);
        }
        std::_Exit(5);
      },
      ::testing::ExitedWithCode(3), "");
}

// The tile-mapping attempt starts once the incumbent is placed, beside the
// rest of its validation, from the recipes held then. The search ends with
// the result and recipes of one validating the attempt after the incumbent,
// and validates it again when the incumbent's validation changed a schedule
// the attempt looked up.
TEST(LocalPlanSearch, TheTileMappingAttemptRunsBesideTheIncumbentsValidation) {
  const Mapping proposal = [] {
    std::vector<std::uint16_t> m(64);
    for (std::uint16_t i = 0; i < 64; ++i) m[i] = static_cast<std::uint16_t>(63 - i);
    return m;
  }();
  const auto recipe = [](std::uint64_t fingerprint) {
    return std::make_shared<const exchange::reuse::ScheduleRecipe>(
        exchange::reuse::ScheduleRecipe{{}, {}, {}, fingerprint});
  };
  const low::graph::ExchangePhaseId scheduled{5};
  const low::graph::ExchangePhaseId mapped{7};
  const auto made_by_incumbent = recipe(5);
  const auto made_by_mapping = recipe(7);

  struct Outcome {
    std::uint64_t cycles = 0;
    exchange::reuse::RecipeMap recipes;
    int proposals = 0;
    int mapping_validations = 0;
    bool attempt_beside = false;
    std::vector<std::string> hand_overs;
  };
  // `early`: the incumbent reports its program placed; `looks_up`: the
  // attempt looks up a phase the incumbent schedules after placement.
  const auto search = [&](std::uint64_t mapped_cycles, bool early, bool looks_up) {
    ScriptedBackEnd back_end([&](const Recipe&, const Mapping& mapping) -> std::optional<std::uint64_t> {
      return mapping ? mapped_cycles : 1100;
    });
    back_end.proposed_mapping = proposal;
    back_end.reports_placed = early;
    std::mutex mutex;
    std::condition_variable started;
    Outcome outcome;
    back_end.during = [&](const Recipe&, const Mapping& mapping, exchange::reuse::ExchangeScheduleCache& recipes) {
      if (!mapping) return;
      {
        std::lock_guard lock(mutex);
        ++outcome.mapping_validations;
      }
      started.notify_all();
      if (looks_up && recipes.journal()) {
        recipes.journal()->record({.phase = scheduled, .found = recipes.recipe(scheduled), .fingerprint = 5, .transfers = 0});
      }
      recipes.insert(mapped, made_by_mapping);
    };
    back_end.incumbent_after_placement = [&](exchange::reuse::ExchangeScheduleCache& recipes) {
      if (early) {
        std::unique_lock lock(mutex);
        outcome.attempt_beside =
            started.wait_for(lock, std::chrono::seconds(20), [&] { return outcome.mapping_validations > 0; });
      }
      recipes.insert(scheduled, made_by_incumbent);
    };
    const auto result = run(back_end, config_with(1));
    EXPECT_TRUE(result.has_value());
    if (result) {
      outcome.cycles = result->application.exchange_table_base;
      outcome.recipes = result->plan.schedule_recipes.recipes();
    }
    outcome.proposals = back_end.mapping_proposals;
    outcome.hand_overs = back_end.hand_overs;
    return outcome;
  };

  struct Case {
    std::string name;
    std::uint64_t mapped_cycles;
    bool looks_up;
    int mapping_validations;
    std::vector<std::string> hand_overs;
  };
  const std::vector<Case> cases = {
      {"accepted", 900, false, 1, {"empty", "held"}},
      {"retained", 1000, false, 1, {"empty", "held"}},
      {"accepted, validated again", 900, true, 2, {"empty", "held", "held"}},
  };
  for (const Case& c : cases) {
    const Outcome after = search(c.mapped_cycles, false, c.looks_up);
    const Outcome beside = search(c.mapped_cycles, true, c.looks_up);
    EXPECT_EQ(after.mapping_validations, 1) << c.name;
    EXPECT_FALSE(after.attempt_beside) << c.name;
    EXPECT_TRUE(beside.attempt_beside) << c.name;
    EXPECT_EQ(beside.mapping_validations, c.mapping_validations) << c.name;
    EXPECT_EQ(beside.hand_overs, c.hand_overs) << c.name;
    EXPECT_EQ(beside.proposals, 1) << c.name;
    EXPECT_EQ(beside.cycles, std::min<std::uint64_t>(c.mapped_cycles, 1000)) << c.name;
    EXPECT_EQ(beside.cycles, after.cycles) << c.name;
    // A retained attempt leaves the incumbent's plan with the incumbent's recipes.
    exchange::reuse::RecipeMap expected = {{scheduled, made_by_incumbent}};
    if (c.mapped_cycles < 1000) expected.emplace(mapped, made_by_mapping);
    EXPECT_EQ(after.recipes, expected) << c.name;
    EXPECT_EQ(beside.recipes, expected) << c.name;
  }
}

// Under a limit of the pool's parallelism, as the program sets one when a
// pids cgroup or process limit leaves it few threads, the search reports
// (and sizes its waves and the work beside them by) the threads the pool
// really has, not the arena's nominal concurrency; it ends as without.
TEST(LocalPlanSearch, ReportsTheThreadsThePoolReallyHas) {
  ASSERT_FALSE(ranked_first_step().empty());
  const Recipe winner = ranked_first_step().back();
  ScriptedBackEnd unlimited([&](const Recipe& recipe, const Mapping&) -> std::optional<std::uint64_t> {
    return recipe == winner ? 900 : 1100;
  });
  const auto expected = run(unlimited, config_with(4));
  ASSERT_TRUE(expected.has_value());

  const tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
  ScriptedBackEnd limited([&](const Recipe& recipe, const Mapping&) -> std::optional<std::uint64_t> {
    return recipe == winner ? 900 : 1100;
  });
  std::optional<std::expected<package::local::SearchResult, PackageBuildError>> result;
  const auto events = events_of([&] { result = run(limited, config_with(4)); });
  ASSERT_TRUE(result->has_value()) << result->error().message();
  EXPECT_EQ((*result)->application.exchange_table_base, expected->application.exchange_table_base);
  const auto evaluating = with_message(events, "evaluating ordered local candidates concurrently");
  ASSERT_FALSE(evaluating.empty());
  for (const auto& event : evaluating) EXPECT_EQ(event["fields"]["threads"], "1");
}

}  // namespace

}  // namespace package_search_test_cases
