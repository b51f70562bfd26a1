// The planner memory profile as files: the JSON document against a golden
// written by hand, the budget and peak-step figures, value naming, numbering,
// failures, the event, concurrent writers, the embedding into the page, and
// profiles of real plans.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <streambuf>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "zur-codegen/estimate/memory_profile/names.hpp"
#include "zur-codegen/estimate/memory_profile/page.hpp"
#include "zur-codegen/estimate/mid/analyze.hpp"
#include "zur-codegen/estimate/mid/region_peak_memory.hpp"
#include "zur-codegen/tests/memory_profile_fixtures.hpp"
#include "zur-common/log.hpp"
#include "zur-common/testing/golden.hpp"
#include "zur-common/testing/json_value.hpp"
#include "zur-common/testing/scratch.hpp"

namespace estimate_memory_profile_test {

namespace {

using namespace memory_profile_test;
using zur_common::testing::JsonValue;
using zur_common::testing::read_text;
using zur_common::testing::ScratchDir;
namespace mp = zur_codegen::estimate::memory_profile;

JsonValue read_json(const fs::path& path) { return JsonValue::parse(read_text(path)); }

// The sequence number of a profile file: the last "-" field of its stem.
std::uint64_t sequence_of(const fs::path& file) {
  const std::string stem = file.stem().string();
  return std::stoull(stem.substr(stem.rfind('-') + 1));
}

std::string stem_prefix(const std::string& scope) { return scope + "-" + std::to_string(::getpid()) + "-"; }

TEST(MemoryProfile, TwoTileBaselineMatchesTheGolden) {
  ScratchDir dir;
  ASSERT_TRUE(write_profile(two_tile_baseline(), "baseline", dir.path()));
  const fs::path file = json_of(dir.path(), "baseline");
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(file.filename().string().rfind(stem_prefix("baseline"), 0), 0u);
  zur_common::testing::expect_golden(
      zur_common::testing::source_dir() / "zur-codegen/tests/golden/planner_memory_profile_baseline.json",
      read_text(file));
}

TEST(MemoryProfile, ProgramWithoutStepsHasNoPeakSteps) {
  ScratchDir dir;
  ASSERT_TRUE(write_profile(without_steps(), "empty", dir.path()));
  const JsonValue profile = read_json(json_of(dir.path(), "empty"));
  EXPECT_TRUE(profile["total_peak_step"].is_null());
  EXPECT_TRUE(profile["standard_peak_step"].is_null());
  EXPECT_TRUE(profile["interleaved_peak_step"].is_null());
  EXPECT_EQ(profile["timeline"]["steps"], JsonValue::array());
  EXPECT_EQ(profile["timeline"]["values"].size(), 1u);
  EXPECT_EQ(profile["effective_peak_bytes"], 49152);
}

TEST(MemoryProfile, BudgetFiguresFollowTheConfigurationAndTheLimits) {
  struct Case {
    std::string name;
    Planned planned;
    std::uint64_t configured_budget;
    std::uint64_t budget;
    std::uint64_t overflow;
    bool fits;
  };
  std::vector<Case> cases;
  cases.push_back({"cap", two_tile_baseline(), 10'000'000, 586960, 0, true});
  cases.push_back({"small budget", two_tile_baseline(), 49152 + 50, 49202, 0, false});
  cases.push_back({"large allocation", large_allocation(), 586960, 586960, 75120, false});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    c.planned.config.tile_memory_budget_bytes = c.configured_budget;
    ASSERT_TRUE(write_profile(c.planned, "budget", dir.path()));
    const JsonValue profile = read_json(json_of(dir.path(), "budget"));
    EXPECT_EQ(profile["budget_bytes"], c.budget);
    EXPECT_EQ(profile["interleaved_budget_bytes"], 424880);
    EXPECT_EQ(profile["standard_contiguous_overflow_bytes"], c.overflow);
    EXPECT_EQ(profile["fits_budget"], c.fits);
    EXPECT_EQ(profile["effective_peak_bytes"], profile["peak"]["total"].as_u64() + 49152);
  }
  // The large allocation itself is what breaks the limit.
  ScratchDir dir;
  ASSERT_TRUE(write_profile(large_allocation(), "large", dir.path()));
  EXPECT_EQ(read_json(json_of(dir.path(), "large"))["peak"]["maximum_standard_allocation"], 500000);
}

TEST(MemoryProfile, PeakStepsTakeTheLargestKeyAndTheSmallerIndexOnTies) {
  // A 64-byte parameter on tile 0 through three GELUs, the first on tile 0,
  // the others on tile 1: the busiest tile holds 128 bytes at every step.
  Planned p;
  p.config = zm::PipelineConfig(2);
  const auto w = *p.graph.parameter("w", zc::graph::TensorShape{16});
  const auto mw = p.value(tensor({16}, f32(), single_tile()), w);
  const auto first = p.value(tensor({16}, f32(), single_tile()), zc::graph::ValueId{7});
  const auto second = p.value(tensor({16}, f32(), single_tile()), zc::graph::ValueId{8}, 1);
  const auto third = p.value(tensor({16}, f32(), single_tile()), zc::graph::ValueId{9}, 1);
  p.inputs = {mw};
  const zm::op::TileKernelSpec gelu{zm::op::TileKernelSpec::Gelu{}};
  p.operations = {p.compute(gelu, {mw}, first, 0), p.compute(gelu, {first}, second, 1),
                  p.compute(gelu, {second}, third, 2)};
  p.outputs = {third};
  ScratchDir dir;
  ASSERT_TRUE(write_profile(p, "ties", dir.path()));
  const JsonValue profile = read_json(json_of(dir.path(), "ties"));
  const JsonValue& steps = profile["timeline"]["steps"];
  ASSERT_EQ(steps.size(), 3u) << profile.dump();
  // Step 0: w and first on tile 0; step 1: w and first on tile 0, second on
  // tile 1; step 2: w on tile 0, second and third on tile 1.
  EXPECT_EQ(steps[0]["tile_usage"], JsonValue::parse("[[128,0],[0,0]]"));
  EXPECT_EQ(steps[1]["tile_usage"], JsonValue::parse("[[128,0],[64,0]]"));
  EXPECT_EQ(steps[2]["tile_usage"], JsonValue::parse("[[64,0],[128,0]]"));
  // The coarse bound adds every live value whole: 192 bytes at step 1.
  EXPECT_EQ(steps[1]["coarse_usage"], JsonValue::parse(R"({"standard":192,"interleaved":0})"));
  EXPECT_EQ(profile["total_peak_step"], 0);
  EXPECT_EQ(profile["standard_peak_step"], 0);
  EXPECT_EQ(profile["interleaved_peak_step"], 0);
  // Values outside the name map are named after their origin.
  EXPECT_EQ(profile["timeline"]["values"][1]["name"], "value 7");
  EXPECT_EQ(profile["timeline"]["values"][1]["group"], "value 7");
}

TEST(MemoryProfile, NamesFollowInputsSequencesResultsAndBodyArguments) {
  // A hand-built graph: input 0 "a" in sequence "seq", input 1 "b" in
  // sequence "items", operation 3 with results 10 and 11, and a repeat
  // (operation 4) fed by 10 and by 20 (a value nothing names), iterating over
  // "items", whose body arguments are 30, 31 and 32, with operation 5 inside.
  zc::graph::ComputeGraph graph;
  graph.inputs = {{"a", zc::graph::GraphInputKind::Host, {0}, {4}}, {"b", zc::graph::GraphInputKind::Parameter, {1}, {4}}};
  graph.sequences = {{{0}, "seq", {{0}}}, {{1}, "items", {{1}, {2}}}};
  zc::graph::Operation produce{{3}, {{0}}, {{10}, {11}}, {zc::graph::Gelu{}}};
  zc::graph::Repeat loop;
  loop.count = 2;
  loop.carried_inputs = 1;
  loop.invariant_inputs = 1;
  loop.iterated_inputs = {{1}};
  loop.body.arguments = {{30}, {31}, {32}};
  loop.body.operations = {zc::graph::Operation{{5}, {{30}}, {{33}}, {zc::graph::Gelu{}}}};
  loop.body.yields = {{33}};
  zc::graph::Operation repeat{{4}, {{10}, {20}}, {{12}}, {std::move(loop)}};
  graph.operations = {produce, repeat};

  const mp::NameMap map = mp::name_map(graph);
  const std::map<std::uint32_t, mp::DisplayName> expected = {
      {0, {"a", "seq"}},
      {1, {"b", "items"}},
      {10, {"operation 3 result 0", "operation 3 result 0"}},
      {11, {"operation 3 result 1", "operation 3 result 1"}},
      {12, {"operation 4 result 0", "operation 4 result 0"}},
      {30, {"operation 3 result 0 (body argument)", "operation 3 result 0"}},
      {31, {"region argument (body argument)", "region argument"}},
      {32, {"items (body argument)", "items"}},
      {33, {"operation 5 result 0", "operation 5 result 0"}},
  };
  std::map<std::uint32_t, mp::DisplayName> actual;
  for (const auto& [id, name] : map) actual.emplace(id.index, name);
  EXPECT_EQ(actual, expected);
  EXPECT_EQ(mp::display_name(map, zc::graph::ValueId{20}), (mp::DisplayName{"value 20", "value 20"}));
}

TEST(MemoryProfile, WithoutADirectoryNothingIsWrittenAndNoNumberIsTaken) {
  static std::ostringstream sink;
  sink.str("");
  zur_common::log::install({zur_common::log::Filter{}, zur_common::log::Format::Json}, &sink);
  const Planned p = two_tile_baseline();
  ScratchDir dir;
  ASSERT_TRUE(write_profile(p, "first", dir.path()));
  EXPECT_TRUE(zc::estimate::memory_profile::write("none", p.graph, p.config, p.inputs, p.operations, p.outputs,
                                                  p.values, {}));
  const std::string after_first = sink.str();
  // A directory that cannot be made (a file is in the way) takes no number either.
  zur_common::testing::write_text(dir.path() / "blocked", "");
  const auto blocked = write_profile(p, "blocked", dir.path() / "blocked" / "deeper");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().message().starts_with("cannot write planner memory profile: ")) << blocked.error().message();
  ASSERT_TRUE(write_profile(p, "second", dir.path()));
  zur_common::log::install({zur_common::log::Filter{}, zur_common::log::Format::Text}, nullptr);

  EXPECT_EQ(sequence_of(json_of(dir.path(), "second")), sequence_of(json_of(dir.path(), "first")) + 1);
  // "none" logged nothing: one event per written profile.
  EXPECT_EQ(std::count(after_first.begin(), after_first.end(), '\n'), 1);
  const std::string all = sink.str();
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 2);
  EXPECT_EQ(files_starting(dir.path(), "none").size(), 0u);
  EXPECT_EQ(files_starting(dir.path(), "first").size(), 2u);
}

// In a fresh process the numbers start at 0, whatever the scopes. The
// threadsafe death-test style runs the statement in a newly started copy of
// this program, whose counter nobody has advanced.
TEST(MemoryProfile, AFreshProcessNumbersItsProfilesFromZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ScratchDir dir;
  const auto numbered = [&] {
    const Planned p = two_tile_baseline();
    const bool written = write_profile(p, "alpha", dir.path()) && write_profile(without_steps(), "beta", dir.path());
    const bool first = fs::exists(dir.path() / (stem_prefix("alpha") + "0.json"));
    const bool second = fs::exists(dir.path() / (stem_prefix("beta") + "1.json"));
    // std::exit skips the destructor that would remove this process's own directory.
    std::error_code ignored;
    fs::remove_all(dir.path(), ignored);
    std::exit(!written ? 2 : first && second ? 0 : 1);
  };
  EXPECT_EXIT(numbered(), ::testing::ExitedWithCode(0), "");
}

TEST(MemoryProfile, InvalidProgramsCreateNothing) {
  // A layout that does not resolve against its shape: it cuts an axis the shape lacks.
  Planned broken = two_tile_baseline();
  broken.values[2].tensor_type =
      tensor({16}, f32(), estimate_test::make_layout(estimate_test::row_major_order(), 2,
                                                     {estimate_test::cut(estimate_test::from_start(1), 2)}));
  // A value on more tiles than the program has.
  Planned wide = two_tile_baseline();
  wide.values[2].tensor_type = tensor({4, 8}, f32(), rows_over(4));
  for (const Planned* p : {&broken, &wide}) {
    ScratchDir dir;
    const auto written = write_profile(*p, "invalid", dir.path() / "profiles");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), zm::LoweringError{zm::LoweringError::InvalidImplementation{}});
    EXPECT_FALSE(fs::exists(dir.path() / "profiles"));
  }
}

// Remembers, for every log line, which files the directory held when it arrived.
class DirectorySnapshotSink : public std::streambuf {
 public:
  explicit DirectorySnapshotSink(fs::path directory) : directory_(std::move(directory)) {}
  std::vector<std::pair<std::string, std::set<std::string>>> lines;

 protected:
  int overflow(int c) override {
    if (c == traits_type::eof()) return 0;
    current_ += static_cast<char>(c);
    if (c == '\n') {
      std::set<std::string> names;
      for (const auto& entry : fs::directory_iterator(directory_)) names.insert(entry.path().filename().string());
      lines.emplace_back(std::move(current_), std::move(names));
      current_.clear();
    }
    return c;
  }

 private:
  fs::path directory_;
  std::string current_;
};

TEST(MemoryProfile, EventComesAfterBothFilesWithItsFields) {
  ScratchDir dir;
  DirectorySnapshotSink buffer(dir.path());
  std::ostream sink(&buffer);
  zur_common::log::install({zur_common::log::Filter{}, zur_common::log::Format::Json}, &sink);
  const auto written = write_profile(two_tile_baseline(), "event", dir.path());
  zur_common::log::install({zur_common::log::Filter{}, zur_common::log::Format::Text}, nullptr);
  ASSERT_TRUE(written);

  ASSERT_EQ(buffer.lines.size(), 1u);
  const fs::path file = json_of(dir.path(), "event");
  const std::string stem = file.stem().string();
  EXPECT_EQ(buffer.lines[0].second, (std::set<std::string>{stem + ".json", stem + ".html"}));
  const JsonValue event = JsonValue::parse(buffer.lines[0].first);
  const JsonValue profile = read_json(file);
  EXPECT_EQ(event["level"], "INFO");
  EXPECT_EQ(event["target"], "zur_codegen::estimate::memory_profile");
  EXPECT_EQ(event["fields"]["message"], "wrote planner memory profile");
  EXPECT_EQ(event["fields"]["path"], zur_common::debug_string(file));
  EXPECT_EQ(event["fields"]["scope"], "\"event\"");
  EXPECT_EQ(event["fields"]["peak_step"], "Some(" + profile["total_peak_step"].dump() + ")");
  EXPECT_EQ(event["fields"]["effective_peak_bytes"], profile["effective_peak_bytes"].dump());
}

TEST(MemoryProfile, FailedFileWritesReportTheirCauseAndKeepTheJson) {
  const Planned p = two_tile_baseline();
  ScratchDir dir;
  ASSERT_TRUE(write_profile(p, "probe", dir.path()));
  const std::uint64_t next = sequence_of(json_of(dir.path(), "probe")) + 1;
  const std::string stem = stem_prefix("fail") + std::to_string(next);

  // A directory where the JSON file goes.
  fs::create_directories(dir.path() / (stem + ".json"));
  const auto json_failed = write_profile(p, "fail", dir.path());
  ASSERT_FALSE(json_failed);
  EXPECT_TRUE(json_failed.error().message().starts_with("cannot write planner memory profile: "));
  EXPECT_NE(json_failed.error().message().find(stem + ".json"), std::string::npos) << json_failed.error().message();
  EXPECT_TRUE(std::holds_alternative<zm::LoweringError::MemoryProfile>(json_failed.error().value));
  EXPECT_FALSE(fs::exists(dir.path() / (stem + ".html")));

  // A directory where the page goes: the JSON file stays.
  const std::string page_stem = stem_prefix("fail") + std::to_string(next + 1);
  fs::create_directories(dir.path() / (page_stem + ".html"));
  const auto page_failed = write_profile(p, "fail", dir.path());
  ASSERT_FALSE(page_failed);
  EXPECT_NE(page_failed.error().message().find(page_stem + ".html"), std::string::npos);
  EXPECT_TRUE(fs::is_regular_file(dir.path() / (page_stem + ".json")));
  EXPECT_NO_THROW(read_json(dir.path() / (page_stem + ".json")));
  // No temporary file is left behind.
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
  }
}

TEST(MemoryProfile, EightThreadsWriteDistinctWholeFiles) {
  const Planned p = two_tile_baseline();
  ScratchDir dir;
  std::vector<std::thread> threads;
  std::mutex mutex;
  std::vector<bool> results;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      const bool ok = write_profile(p, "parallel", dir.path()).has_value();
      const std::lock_guard lock(mutex);
      results.push_back(ok);
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(results, std::vector<bool>(8, true));

  const std::vector<fs::path> files = files_starting(dir.path(), "parallel-");
  ASSERT_EQ(files.size(), 16u);
  std::set<std::uint64_t> numbers;
  const std::string expected_json = read_text(fs::path(files.front()).replace_extension(".json"));
  for (const fs::path& file : files) {
    numbers.insert(sequence_of(file));
    const std::string text = read_text(file);
    if (file.extension() == ".json") {
      EXPECT_EQ(text, expected_json) << file;
    } else {
      EXPECT_EQ(text, mp::page_html(expected_json)) << file;
    }
  }
  EXPECT_EQ(numbers.size(), 8u);
  // Nothing but the sixteen files: no temporary is left.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 16);
}

TEST(MemoryProfile, PageEmbedsTheJsonWithEveryLessThanEscaped) {
  const std::string_view page = mp::page_template();
  const std::string_view placeholder = "__PROFILE_JSON__";
  const std::size_t at = page.find(placeholder);
  ASSERT_NE(at, std::string_view::npos);
  EXPECT_EQ(page.find(placeholder, at + 1), std::string_view::npos);
  // Self-contained: no external resource.
  for (const char* reference : {"src=", "href=", "url(", "@import", "https://", "<link", "<iframe"}) {
    EXPECT_EQ(page.find(reference), std::string_view::npos) << reference;
  }

  const std::string name = "</script><img src=x onerror=\"window.pwned=1\">&amp; \"q\"";
  Planned p = two_tile_baseline();
  p.graph.inputs[0].name = name;
  ScratchDir dir;
  ASSERT_TRUE(write_profile(p, "escape", dir.path()));
  const fs::path json_file = json_of(dir.path(), "escape");
  const std::string json_text = read_text(json_file);
  const std::string html = read_text(fs::path(json_file).replace_extension(".html"));
  // The JSON file keeps the name as written.
  EXPECT_EQ(read_json(json_file)["timeline"]["values"][0]["name"], name);
  EXPECT_NE(json_text.find("</script>"), std::string::npos);

  std::string escaped;
  for (char c : json_text) escaped += c == '<' ? std::string("\\u003c") : std::string(1, c);
  EXPECT_EQ(html, std::string(page.substr(0, at)) + escaped + std::string(page.substr(at + placeholder.size())));
  // The data element ends where the template's does: the page holds exactly
  // the template's closing tags.
  auto count = [](std::string_view text, std::string_view what) {
    std::size_t n = 0;
    for (std::size_t i = text.find(what); i != std::string_view::npos; i = text.find(what, i + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(html, "</script"), count(page, "</script"));
  EXPECT_EQ(count(html, "<"), count(page, "<"));
}

struct SmokeCase {
  std::string name;
  baseline_smoke::Workload (*workload)(std::uint16_t);
};

class MemoryProfileSmoke : public ::testing::TestWithParam<SmokeCase> {};

TEST_P(MemoryProfileSmoke, ProfilesTheBaselinePlanAt64Tiles) {
  const Planned p = planned_smoke(GetParam().workload(64));
  ASSERT_FALSE(p.operations.empty());
  ScratchDir dir;
  ASSERT_TRUE(write_profile(p, "baseline", dir.path()));
  const JsonValue profile = read_json(json_of(dir.path(), "baseline"));

  // The profile's peaks are the analysis's of the same resolved program with
  // the graph's input kinds (resolution alone makes every input a host input,
  // and a parameter, unlike a host input, stays live to the end).
  auto resolved = zc::estimate::mid::resolved_region(64, p.inputs, p.operations, p.outputs, p.values);
  ASSERT_TRUE(resolved);
  for (zm::MidInput& input : resolved->inputs) {
    for (const zc::graph::GraphInput& graph_input : p.graph.inputs) {
      if (graph_input.value == resolved->values[input.value.index].origin) input.kind = graph_input.kind;
    }
  }
  const auto estimate = zc::estimate::mid::analyze(*resolved, {});
  ASSERT_TRUE(estimate);
  const auto& peak = estimate->peak_memory;
  EXPECT_EQ(profile["peak"]["total"], peak.total);
  EXPECT_EQ(profile["peak"]["standard"], peak.standard);
  EXPECT_EQ(profile["peak"]["interleaved"], peak.interleaved);
  EXPECT_EQ(profile["tile_count"], 64);
  EXPECT_EQ(profile["effective_peak_bytes"], peak.total + 49152);
  EXPECT_TRUE(profile["fits_budget"].as_bool());

  const JsonValue& values = profile["timeline"]["values"];
  const JsonValue& steps = profile["timeline"]["steps"];
  ASSERT_EQ(values.size(), resolved->values.size());
  ASSERT_FALSE(steps.empty());
  std::set<std::string> names;
  for (const JsonValue& value : values.elements()) {
    names.insert(value["name"].as_string());
    EXPECT_EQ(value["tile_bytes"].size(), 64u);
    EXPECT_EQ(value["root"].as_u64() <= value["id"].as_u64(), true);
  }
  EXPECT_TRUE(names.contains("left"));
  EXPECT_TRUE(names.contains("right") || names.contains("right.0"));

  // Each peak step holds its peak on some tile; no step holds more.
  std::uint64_t largest_total = 0, largest_standard = 0, largest_interleaved = 0;
  std::vector<std::uint64_t> totals, standards, interleaveds;
  for (const JsonValue& step : steps.elements()) {
    ASSERT_EQ(step["tile_usage"].size(), 64u);
    std::uint64_t standard = 0, interleaved = 0;
    for (const JsonValue& pair : step["tile_usage"].elements()) {
      standard = std::max(standard, pair[0].as_u64());
      interleaved = std::max(interleaved, pair[1].as_u64());
    }
    totals.push_back(step["usage"]["standard"].as_u64() + step["usage"]["interleaved"].as_u64());
    standards.push_back(standard);
    interleaveds.push_back(interleaved);
    largest_total = std::max(largest_total, totals.back());
    largest_standard = std::max(largest_standard, standard);
    largest_interleaved = std::max(largest_interleaved, interleaved);
    // The coarse bound adds whole values over all tiles: never below the busiest tile.
    EXPECT_GE(step["coarse_usage"]["standard"].as_u64() + step["coarse_usage"]["interleaved"].as_u64(),
              totals.back());
    std::vector<std::uint64_t> live;
    for (const JsonValue& root : step["live"].elements()) live.push_back(root.as_u64());
    EXPECT_TRUE(std::is_sorted(live.begin(), live.end()));
  }
  EXPECT_EQ(largest_total, peak.total);
  EXPECT_EQ(largest_standard, peak.standard);
  EXPECT_EQ(largest_interleaved, peak.interleaved);
  EXPECT_EQ(totals.at(profile["total_peak_step"].as_u64()), largest_total);
  EXPECT_EQ(standards.at(profile["standard_peak_step"].as_u64()), largest_standard);
  EXPECT_EQ(interleaveds.at(profile["interleaved_peak_step"].as_u64()), largest_interleaved);
}

INSTANTIATE_TEST_SUITE_P(Smoke, MemoryProfileSmoke,
                         ::testing::Values(SmokeCase{"gemm_smoke", baseline_smoke::gemm_smoke},
                                           SmokeCase{"mlp_smoke", baseline_smoke::mlp_smoke}),
                         [](const auto& info) { return info.param.name; });

}  // namespace

}  // namespace estimate_memory_profile_test
