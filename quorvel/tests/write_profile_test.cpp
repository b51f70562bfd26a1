// The profile writer of a profiled run: the report line and the file for two
// tiles of three samples, nothing at all without a path, the report's own
// refusal unchanged, and a file that cannot be created.
#include "quorvel/write_profile.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "zur-common/testing/scratch.hpp"
#include "zur-package/tests/profile_test_support.hpp"

namespace {

// Steps differ in index and source alone, so comparing a whole step read back also shows that the
// right one was attached to its sample.
zur_package::ProfileStep planned(std::uint32_t index) {
  return zur_package::ProfileStep{.index = index,
                                  .source = index,
                                  .depth = 0,
                                  .work_kind = zur_package::ProfileWorkKind::Compute,
                                  .exchange_phase = 0,
                                  .name = "operation.1",
                                  .label = "gelu",
                                  .metadata = {{"invocations", "1"}},
                                  .exchange_activity = {}};
}

// Tiles 3 and 7, three steps each, their counters behind a 4-byte output.
zur_package::Application two_profiled_tiles() {
  zur_package::Application app;
  // Slice offsets count from the start of their own binding. Tile 7's counters therefore begin at
  // byte 4 + 16 = 20 of the output image, behind the 4 bytes of the first binding.
  app.outputs = {zur_package::Binding{"output.0", "u32", {1}, {{0, 0x90000, 0, 4}}},
                 zur_package::Binding{"profile.cycles", "u32", {8}, {{3, 0x80000, 0, 16}, {7, 0x80000, 16, 16}}}};
  app.profile_tiles = {{3, {planned(0), planned(1), planned(2)}}, {7, {planned(0), planned(1), planned(2)}}};
  return app;
}

// Eight little-endian words holding 10 to 17, after the 4-byte output. Each value fits the low
// byte, so the other three stay zero. Tile 3 gets 10 to 13 and tile 7 gets 14 to 17, which is four
// counters for three steps.
std::vector<std::uint8_t> counters() {
  std::vector<std::uint8_t> image(4 + 32, 0);
  for (std::uint32_t k = 0; k < 8; ++k) image[4 + 4 * k] = static_cast<std::uint8_t>(10 + k);
  return image;
}

TEST(WriteProfile, WritesTheReportAndPrintsItsLine) {
  zur_common::testing::ScratchDir dir;
  const std::filesystem::path path = dir.path() / "run.profile";
  std::ostringstream out;
  const auto written = quorvel::write_profile(two_profiled_tiles(), counters(), 1'000'000, path, out);
  ASSERT_TRUE(written.has_value()) << written.error().message;
  // Two tiles of three steps give the six samples; the count covers both tiles.
  EXPECT_EQ(out.str(), "profile=" + path.string() + " tiles=2 samples=6\n");

  const std::string text = zur_common::testing::read_text(path);
  const auto read = zur_package::testing::read_profile_bytes(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  EXPECT_EQ(read.version, 5u);
  EXPECT_EQ(read.report.clock_hz, 1'000'000u);
  ASSERT_EQ(read.report.tiles.size(), 2u);
  EXPECT_EQ(read.report.tiles[1].tile, 7u);
  // Sample i runs from counter i to counter i + 1, so the third sample of tile 7, whose counters
  // are 14, 15, 16 and 17, starts at 16 and ends at 17. Leaving out the 4-byte output or the
  // second slice's offset would change both numbers.
  EXPECT_EQ(read.report.tiles[1].samples[2].start, 16u);
  EXPECT_EQ(read.report.tiles[1].samples[2].end, 17u);
  EXPECT_EQ(read.report.tiles[1].samples[2].step, planned(2));
}

TEST(WriteProfile, WithoutAPathDoesNothingAtAll) {
  // Not even the report is made: a package without profiling is fine.
  std::ostringstream out;
  // The same empty application is refused below once a path is given, so success here shows that
  // the missing path is looked at first.
  EXPECT_TRUE(quorvel::write_profile(zur_package::Application{}, {}, 1, std::nullopt, out).has_value());
  EXPECT_EQ(out.str(), "");
}

TEST(WriteProfile, FailuresKeepTheirCausesAndPrintNothing) {
  zur_common::testing::ScratchDir dir;
  std::ostringstream out;
  // The report's refusal, unchanged; no file is created.
  const auto path = dir.path() / "unprofiled.profile";
  const auto refused = quorvel::write_profile(zur_package::Application{}, counters(), 1, path, out);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "invalid package: application has no cycle profile binding");
  EXPECT_FALSE(std::filesystem::exists(path));

  const auto missing = dir.path() / "missing" / "run.profile";
  // These inputs make a valid report, as the first test shows, so the failure comes from creating
  // the file.
  const auto uncreated = quorvel::write_profile(two_profiled_tiles(), counters(), 1, missing, out);
  ASSERT_FALSE(uncreated.has_value());
  EXPECT_EQ(uncreated.error().message, "create " + missing.string());
  ASSERT_NE(uncreated.error().source, nullptr);
  EXPECT_EQ(uncreated.error().source->message, std::error_code(ENOENT, std::system_category()).message());
  // Both refused calls share this stream, so one check covers them: the report line must not
  // appear when the file could not be created.
  EXPECT_EQ(out.str(), "");
}

}  // namespace
