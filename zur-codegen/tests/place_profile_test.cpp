// The placement profile of a hand-built program: its JSON against a golden
// file written by hand, the files `write` creates and its failures.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "zur-codegen/package/package_build_error.hpp"
#include "zur-codegen/place/profile/collect.hpp"
#include "zur-codegen/place/profile/labels.hpp"
#include "zur-codegen/place/profile/member_records.hpp"
#include "zur-codegen/place/profile/page.hpp"
#include "zur-codegen/place/profile/write.hpp"
#include "zur-codegen/place/analyze_allocations.hpp"
#include "zur-codegen/tests/place_profile_fixture.hpp"
#include "zur-common/json/writer.hpp"
#include "zur-common/testing/golden.hpp"
#include "zur-common/testing/scratch.hpp"

namespace place_profile_test_cases {

namespace {

using namespace place_profile_test;
namespace profile = zur_codegen::place::profile;
namespace fs = std::filesystem;
using zur_common::testing::read_text;
using zur_common::testing::ScratchDir;

// What the package build reports for a profile failure.
std::string printed(const profile::ProfileError& error) {
  return zur_codegen::package::PackageBuildError(error).message();
}

// The process id is part of the name that write gives its files, so the tests have to compute it
// at run time to find them or to block them.
std::string base_name() { return "placement-" + std::to_string(::getpid()); }

// An index is the position of the text in texts(), so a repeated text must return its old index:
// the second "b" gives 0 again and uses up no number, and the next new text gets 2.
TEST(PlaceProfileLabels, InternKeepsFirstUseOrder) {
  profile::Labels labels;
  EXPECT_EQ(labels.intern("b"), 0u);
  EXPECT_EQ(labels.intern("a"), 1u);
  EXPECT_EQ(labels.intern("b"), 0u);
  EXPECT_EQ(labels.intern(""), 2u);
  EXPECT_EQ(labels.texts(), (std::vector<std::string>{"b", "a", ""}));
}

TEST(PlaceProfile, MatchesTheHandWrittenGolden) {
  const Fixture f = profile_fixture();
  const auto collected = profile::collect(f.program, f.addresses, f.layout, f.images);
  ASSERT_TRUE(collected.has_value()) << collected.error().message();
  zur_common::testing::expect_golden(
      zur_common::testing::source_dir() / "zur-codegen/tests/golden/placement-profile.json",
      zur_common::json::write_document(*collected, zur_common::json::Style::Pretty));
  // The compact form is checked only at its start, which pins the key order and the address span:
  // 311296 is 0x4C000 and 950272 is 0xE8000. The failure message is cut to 80 characters because
  // the document is long.
  const std::string compact = zur_common::json::write_document(*collected);
  EXPECT_TRUE(compact.starts_with(R"({"schema_version":1,"start":311296,"end":950272,"labels":[)")) << compact.substr(0, 80);
}

// With the flag set, each tile must show exactly one allocation at 0x50000, lasting from 0 to the
// largest 32-bit value. Comparing the whole vector also catches a second, shorter record at that
// address, which a search for the expected pair would miss.
TEST(PlaceProfile, LoadTimeInitializationKeepsTheApertureForTheWholeProgram) {
  Fixture f = profile_fixture();
  f.program.load_time_initialization = true;
  const auto collected = profile::collect(f.program, f.addresses, f.layout, f.images);
  ASSERT_TRUE(collected.has_value()) << collected.error().message();
  for (const profile::Tile& tile : collected->tiles) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> aperture;
    for (const profile::Allocation& a : tile.allocations) {
      if (a.start == 0x50000) aperture.emplace_back(a.first, a.last);
    }
    EXPECT_EQ(aperture, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0, 0xFFFFFFFF}}));
  }
}

// Each block damages its own fresh fixture, so one broken precondition cannot hide another.
TEST(PlaceProfile, BrokenPreconditionsAreInvalidAndMissingImagesAreNot) {
  {
    Fixture f = profile_fixture();
    // Only the address goes; shard 6 stays in the graph, so the collector meets a shard it cannot
    // locate and names it in the error.
    f.addresses.erase(id(6));
    const auto collected = profile::collect(f.program, f.addresses, f.layout, f.images);
    ASSERT_FALSE(collected.has_value());
    EXPECT_EQ(printed(collected.error()), "invalid package build: shard 6 has no placed address");
  }
  {
    Fixture f = profile_fixture();
    f.images.pop_back();  // tile 1 holds storage but has no image
    const auto collected = profile::collect(f.program, f.addresses, f.layout, f.images);
    ASSERT_FALSE(collected.has_value());
    EXPECT_EQ(printed(collected.error()), "invalid package build: storage on tile 1 but only 1 tile images");
  }
  {
    // No image has tile 1's physical id: its records stop before image data.
    Fixture f = profile_fixture();
    // The image count still matches the tiles, so this is no error, unlike the shortened list
    // above. Only the lookup by physical id finds nothing, and the record at 0x4C010 must then be
    // absent.
    f.images[1].physical_tile = 7;
    const auto collected = profile::collect(f.program, f.addresses, f.layout, f.images);
    ASSERT_TRUE(collected.has_value()) << collected.error().message();
    for (const profile::Allocation& a : collected->tiles[1].allocations) EXPECT_NE(a.start, 0x4C010u);
  }
}

TEST(PlaceProfile, StorageErrorsOfPayloadsAndGroups) {
  // A shard whose extent ends before it starts cannot be sized.
  Fixture f = profile_fixture();
  // The graph is copied, changed and then swapped in through the pointer, so the damage is
  // complete before the program sees it. The same damaged copy serves the payload check further
  // down.
  auto graph = std::make_shared<lg::TileGraph>(*f.program.graph);
  // Start 30 with both ends at 20 would give a length of -10. The logical and the physical end are
  // lowered together so that neither offers a usable size.
  graph->values[6].extents[1].start = 30;
  graph->values[6].extents[1].logical_end = 20;
  graph->values[6].extents[1].physical_end = 20;
  f.program.graph = graph;
  // The whole profile fails where the requests are rebuilt, as placement would.
  const auto collected = profile::collect(f.program, f.addresses, f.layout, f.images);
  ASSERT_FALSE(collected.has_value());
  EXPECT_TRUE(printed(collected.error()).starts_with("placement failed: ")) << printed(collected.error());

  // Sizing one member's payload reports the storage error itself.
  const auto analysis = zur_codegen::place::analyze_allocations(f.program);
  // The analysis itself accepts the damaged graph, so the error expected below has to come from
  // sizing the payload.
  ASSERT_TRUE(analysis.has_value());
  // A request filled in by hand skips the rebuilding of requests that failed above. That is how
  // the error gets as far as member_records and keeps its own prefix instead of the placement one.
  zur_codegen::place::AllocationRequest request;
  request.members = {{6, 0}};
  request.bytes = 32;
  profile::Labels labels;
  std::vector<profile::Allocation> out;
  const auto records = profile::member_records(f.program, *analysis, profile::inputs_by_shard(*graph), f.addresses,
                                               request, labels, out);
  ASSERT_FALSE(records.has_value());
  EXPECT_TRUE(printed(records.error()).starts_with("storage layout failed: ")) << printed(records.error());
}

TEST(PlaceProfileFiles, WritesReplacesAndLogs) {
  ScratchDir scratch;
  // Neither level is created here, so write has to make the nested directories itself.
  const fs::path dir = scratch.path() / "a" / "b";
  const Fixture f = profile_fixture();
  // A fatal assertion inside the lambda leaves only the lambda. The test goes on, and the file
  // checks below would then fail as well.
  const auto events = events_of("info", [&] {
    ASSERT_TRUE(profile::write(dir, f.program, f.addresses, f.layout, f.images).has_value());
  });
  const fs::path json = dir / (base_name() + ".json");
  const fs::path html = dir / (base_name() + ".html");
  // Collecting again from the same inputs must give the same bytes, so this comparison also shows
  // that the document does not change from run to run.
  const std::string document = zur_common::json::write_document(*profile::collect(f.program, f.addresses, f.layout, f.images));
  EXPECT_EQ(read_text(json), document);
  EXPECT_EQ(read_text(html), profile::page_html(document));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], "INFO zur_codegen::place::profile: wrote exact tile placement profile path=\"" + html.string() + "\"");

  // A second build of this process replaces both files.
  const Fixture other = profile_fixture("renamed");
  ASSERT_TRUE(profile::write(dir, other.program, other.addresses, other.layout, other.images).has_value());
  EXPECT_NE(read_text(json).find("renamed"), std::string::npos);
  EXPECT_NE(read_text(html).find("renamed"), std::string::npos);
  // Exactly two entries means the second write reused both names and left no temporary or numbered
  // file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);
}

TEST(PlaceProfileFiles, FailuresCreateNothingOrKeepTheJson) {
  ScratchDir scratch;
  const Fixture f = profile_fixture();
  {
    // A failing analysis: an alias naming a shard outside the graph.
    Fixture broken = profile_fixture();
    auto graph = std::make_shared<lg::TileGraph>(*broken.program.graph);
    // No shard 99 exists in the graph, so resolving the alias fails during analysis, before any
    // directory is made. The check that the directory is absent depends on that order.
    graph->values[5].definition = {lg::ShardDefinition::Alias{id(99)}};
    broken.program.graph = graph;
    const fs::path dir = scratch.path() / "analysis";
    const auto written = profile::write(dir, broken.program, broken.addresses, broken.layout, broken.images);
    ASSERT_FALSE(written.has_value());
    EXPECT_TRUE(printed(written.error()).starts_with("placement failed: ")) << printed(written.error());
    EXPECT_FALSE(fs::exists(dir));
  }
  {
    // A file where the directory goes.
    const fs::path file = scratch.path() / "file";
    zur_common::testing::write_text(file, "x");
    // A path below a regular file cannot be created, and the system's own reason has to appear at
    // the end of the message.
    const auto written = profile::write(file / "dir", f.program, f.addresses, f.layout, f.images);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(printed(written.error()), "I/O error: create " + (file / "dir").string() + ": Not a directory");
  }
  {
    // A directory where the HTML file goes: the JSON file is written and stays.
    const fs::path dir = scratch.path() / "html";
    // The inner directory keeps the blocking one from being empty, and checking it afterwards
    // shows that the failed write did not clear it away.
    fs::create_directories(dir / (base_name() + ".html") / "inside");
    const auto written = profile::write(dir, f.program, f.addresses, f.layout, f.images);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(printed(written.error()),
              "I/O error: create " + (dir / (base_name() + ".html")).string() + ": Is a directory");
    // The JSON file is written first, so a failure at the HTML file leaves it in place. The next
    // block covers the reverse: when the JSON file is blocked, no HTML file may appear.
    EXPECT_TRUE(fs::is_regular_file(dir / (base_name() + ".json")));
    EXPECT_TRUE(fs::is_directory(dir / (base_name() + ".html") / "inside"));
  }
  {
    const fs::path dir = scratch.path() / "json";
    fs::create_directories(dir / (base_name() + ".json") / "inside");
    const auto written = profile::write(dir, f.program, f.addresses, f.layout, f.images);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(printed(written.error()),
              "I/O error: create " + (dir / (base_name() + ".json")).string() + ": Is a directory");
    EXPECT_FALSE(fs::exists(dir / (base_name() + ".html")));
  }
}

TEST(PlaceProfilePage, EmbedsTheJsonWithEveryLessThanEscaped) {
  const std::string_view page = profile::page_template();
  const std::string marker = "__PROFILE_JSON__";
  ASSERT_NE(page.find(marker), std::string_view::npos);
  // The second search starts one character after the first match, so finding nothing proves that
  // the marker is unique. The splice at the end of this test relies on that.
  EXPECT_EQ(page.find(marker, page.find(marker) + 1), std::string_view::npos) << "the marker appears once";
  EXPECT_EQ(page.find("src="), std::string_view::npos) << "no external resource";
  EXPECT_EQ(page.find("href="), std::string_view::npos) << "no external resource";

  const std::string json = R"({"labels":["</script><img src=x>","a<b"]})";
  const std::string html = profile::page_html(json);
  const std::string embedded = R"({"labels":["\u003c/script>\u003cimg src=x>","a\u003cb"]})";
  const std::size_t at = std::string_view(page).find(marker);
  // The expected page is the template with just the marker replaced, so a change to a byte before
  // or after it fails too.
  EXPECT_EQ(html, std::string(page.substr(0, at)) + embedded + std::string(page.substr(at + marker.size())));
}

}  // namespace

}  // namespace place_profile_test_cases
