// The plan search never builds a candidate whose cycles lower bound reaches
// the cycles to beat. Should that bound ever exceed what the candidate would
// really cost, the search would throw away a winner without a trace; so the
// program's own workloads are searched as the program searches them, every
// candidate the bound stopped is kept, and each is then built in full without
// the bound: its cycles must come in at or above the bound it was stopped by.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorvel/compiler_configuration.hpp"
#include "quorvel/tests/compiler_configuration_support.hpp"
#include "quorvel/tests/road_test_support.hpp"
#include "zur-codegen/package/expand_and_screen.hpp"
#include "zur-codegen/package/local/cycles_lower_bound.hpp"
#include "zur-codegen/package/local/optimize.hpp"
#include "zur-codegen/package/local/validate.hpp"
#include "zur-codegen/package/placement/model_mapping.hpp"

namespace bound_stopped_candidates_test {

namespace {

using namespace zur_codegen;
using package::PackageBuildError;
using package::local::SearchBackEnd;
using package::local::ValidatedCandidate;
using Mapping = std::optional<std::vector<std::uint16_t>>;

// A workload as the program is asked for it on the command line.
struct Case {
  std::vector<std::string> options;
};

std::string label_of(const Case& c) { return fmt::format("{}", fmt::join(c.options, " ")); }

// A candidate the real back end gave none for while it had cycles to beat:
// stopped by its bound, by its final cycles, or because a candidate before
// it had won.
struct Refused {
  mid::baseline::Baseline baseline;
  mid::PipelineConfig config;
  Mapping mapping;
  std::uint64_t cycles_to_beat = 0;
};

// What the search's candidates stopped by their bound came to when built in full.
struct Tally {
  std::size_t refused = 0;
  std::size_t bound_stopped = 0;
  std::size_t built = 0;
  // The built candidate whose cycles came closest to its bound: cycles, bound.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> closest;
};

// Runs the search with the real back end, keeping every candidate it refused.
std::vector<Refused> searched_refusals(const quorvel::CompilerConfiguration& configuration,
                                       const package::local::ValidatorContext& context) {
  std::mutex mutex;
  std::vector<Refused> refused;
  const SearchBackEnd back_end{
      .validate = [&](const mid::baseline::Baseline& baseline, const mid::PipelineConfig& config,
                      const Mapping& mapping, const std::shared_ptr<low::expand::cache::ExpansionCache>& cache,
                      exchange::reuse::ExchangeScheduleCache& recipes, std::optional<std::uint64_t> cycles_to_beat,
                      package::local::ExpansionHandOver* hand_over, std::stop_token stop)
          -> std::expected<std::optional<ValidatedCandidate>, PackageBuildError> {
        auto validated = package::local::validate(baseline, config, mapping, cache, recipes, context, cycles_to_beat,
                                                  hand_over, std::move(stop));
        if (validated && !validated->has_value()) {
          EXPECT_TRUE(cycles_to_beat.has_value()) << "only a candidate with cycles to beat may give none";
          std::lock_guard lock(mutex);
          refused.push_back(Refused{baseline, config, mapping, cycles_to_beat.value_or(0)});
        }
        return validated;
      },
      // As the program's build proposes, so the search takes the same path.
      .propose_mapping = [](const low::LowProgram& program, const place::Placement& placement)
          -> std::expected<Mapping, PackageBuildError> {
        auto modelled = package::placement::model_mapping(program, placement, true);
        if (!modelled) return std::unexpected(std::move(modelled.error()));
        return std::move(modelled->mapping);
      }};
  const auto result =
      package::local::optimize(configuration.graph, configuration.package.pipeline, std::nullopt, back_end);
  EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().message());
  return refused;
}

// Builds every refused candidate whose bound reaches its cycles to beat (the
// back end's own test) without the bound, from fresh caches, and checks it
// costs no fewer cycles than that bound.
Tally check_bound_stopped(const std::vector<Refused>& refused, const package::local::ValidatorContext& context) {
  Tally tally;
  tally.refused = refused.size();
  for (std::size_t i = 0; i < refused.size(); ++i) {
    const Refused& candidate = refused[i];
    SCOPED_TRACE(fmt::format("refused candidate {} of {}, {} cycles to beat", i, refused.size(),
                             candidate.cycles_to_beat));
    auto screened = package::expand_and_screen(candidate.baseline.program, candidate.config, candidate.mapping,
                                               std::make_shared<low::expand::cache::ExpansionCache>());
    if (!screened) {
      ADD_FAILURE() << "a refused candidate was screened before: " << screened.error().message();
      continue;
    }
    const std::uint64_t bound = package::local::cycles_lower_bound(screened->program);
    // Below its cycles to beat, the bound did not stop it: its final cycles or
    // a winner before it did.
    if (bound < candidate.cycles_to_beat) continue;
    ++tally.bound_stopped;

    exchange::reuse::ExchangeScheduleCache recipes;
    const auto built = package::local::validate(candidate.baseline, candidate.config, candidate.mapping,
                                                std::make_shared<low::expand::cache::ExpansionCache>(), recipes,
                                                context, std::nullopt);
    if (!built) continue;  // A candidate the back end refuses has no cycles to bound.
    if (!built->has_value()) {
      ADD_FAILURE() << "without cycles to beat the back end always gives a candidate";
      continue;
    }
    const ValidatedCandidate& full = **built;
    EXPECT_EQ(package::local::cycles_lower_bound(full.plan.low), bound) << "the built program is the one bounded";
    EXPECT_GE(full.cycles, bound) << "the bound stopped a candidate that would have cost only " << full.cycles;
    ++tally.built;
    if (full.cycles < bound) continue;
    if (!tally.closest || full.cycles - bound < tally.closest->first - tally.closest->second) {
      tally.closest = {full.cycles, bound};
    }
  }
  return tally;
}

TEST(BoundStoppedCandidates, CostAtLeastTheBoundTheSearchStoppedThemBy) {
  quorvel_road_test::use_test_kernel_cache();
  // The GEMM's search stops candidates by the bound at every tile count from
  // 128 up; the others' searches stop none today but run as the program runs
  // them, so that a change that starts stopping theirs is checked too.
  // SigLIP attention costs minutes at 512 tiles and stops none at 256, so it
  // runs at its cheapest tile count.
  const std::vector<Case> cases = {
      {{"--workload", "gemm-smoke", "--tiles", "128"}},
      {{"--workload", "gemm-smoke", "--tiles", "256"}},
      {{"--workload", "mlp-smoke", "--tiles", "512"}},
      {{"--workload", "attention-smoke", "--tiles", "256"}},
      {{"--workload", "siglip-attention-benchmark", "--attention-heads", "1", "--tiles", "64"}},
  };
  std::size_t built = 0;
  for (const Case& c : cases) {
    const std::string label = label_of(c);
    SCOPED_TRACE(label);
    const quorvel::CompilerConfiguration configuration =
        quorvel_test::configured_compiler(c.options, quorvel_test::PlanSearch::AsTheProgramRuns);
    const auto runtime =
        configuration.package.toolchain.compile(configuration.package.runtime_source, "static_runtime", {});
    ASSERT_TRUE(runtime.has_value());
    const package::local::ValidatorContext context{.runtime_object = runtime->object,
                                                   .package = configuration.package,
                                                   .pipeline = configuration.package.pipeline};
    const Tally tally = check_bound_stopped(searched_refusals(configuration, context), context);
    built += tally.built;
    std::cout << fmt::format("{}: {} refused, {} stopped by the bound, {} built", label, tally.refused,
                             tally.bound_stopped, tally.built);
    if (tally.closest) {
      std::cout << fmt::format(", closest {} cycles against a bound of {}", tally.closest->first,
                               tally.closest->second);
    }
    std::cout << "\n";
  }
  // Otherwise the table checks nothing.
  EXPECT_GT(built, 0u);
}

}  // namespace

}  // namespace bound_stopped_candidates_test
