/*
 * Exercises package validation by starting from one valid application, applying a small change and
 * comparing the outcome with the exact rule text expected. The table follows the order in which
 * validation applies its rules, and the numbers between the cases mark those rules. Some cases
 * break two rules at once, so the text that comes back shows which check runs first. Others sit
 * exactly on a limit and must still pass. The batch boundary check is also called directly,
 * without an application around it.
 */
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "package_test_support.hpp"

namespace validation_test {

namespace {

using namespace zur_package;

// The valid starting point that the cases modify. It fills nearly every list, so a case can
// usually spoil an existing entry instead of building one. Changing a number here can shift the
// limits that cases below rely on, such as the 64-byte and 4096-byte pages.
Application base_package() {
  Application app;
  // Physical tile numbers need not be consecutive: the second image is tile 7. A segment may hold
  // less data than its memory size, as the 0x6E0-byte one with no data shows, but never more.
  app.tiles = {TileImage{0, 0x4C010, 0, 0x58000, {Segment{0x4C010, 8, 5, std::vector<std::uint8_t>(8, 1)},
                                                  Segment{0x58000, 0x6E0, 3, {}}}},
               TileImage{7, 0x4C010, 0, 0x58000, {Segment{0x4C010, 8, 5, {}}}}};
  // Both bindings describe 8 bytes, four f16 elements here and two f32 elements below, which
  // matches the length of their slices. The first slice field is the physical tile number, not a
  // position in the tile list.
  app.inputs = {Binding{"input.0", "f16", {4}, {RegionSlice{0, 0x60000, 0, 8}}}};
  app.outputs = {Binding{"output.0", "f32", {2}, {RegionSlice{7, 0x60000, 0, 8}}}};
  // The command word lies on page 1 and the slices on page 2. Batch ends are running slice counts:
  // {2} puts both inputs in one batch, while {1, 2} gives each output its own. The last end must
  // equal the number of slices.
  app.host_exchange = HostExchange{
      .command_page = 1,
      .command_offset = 0,
      .pages = {HostPage{1, 64}, HostPage{2, 4096}},
      .attached_pages = {1, 2},
      .calls = {HostCall{"run", 1, 2, 1, {HostSlice{2, 0, 0, 8}, HostSlice{2, 8, 8, 8}},
                         {HostSlice{2, 16, 0, 8}, HostSlice{2, 24, 8, 8}}, {2}, {1, 2}}},
  };
  app.device_config_writes = {DeviceConfigWrite{0x3044, 1}};
  // Step indices have to count up from 0 without gaps.
  app.profile_tiles = {TileProfilePlan{0, {ProfileStep{.index = 0}, ProfileStep{.index = 1}}}};
  app.debug_symbols = {DebugSymbol{"a", 0x4C100}};
  // ALL_TILES is accepted although no tile image has that number; a region naming a single tile
  // needs an image for it.
  app.debug_regions = {DebugRegion{"runtime", ALL_TILES, 0x4C000, 0x34000}, DebugRegion{"code", 7, 0x60000, 0x100}};
  return app;
}

// One row of the table: a change to the valid package and the rule text it must produce, written
// without the "invalid package: " prefix that message() adds.
struct Case {
  const char* name;
  std::function<void(Application&)> change;
  std::optional<std::string> rule;  // none: still valid
};

HostCall& run(Application& app) { return app.host_exchange.calls[0]; }
// Takes the position in the tile list, so segments(a, 1) belongs to physical tile 7, and that
// number appears in the expected texts.
std::vector<Segment>& segments(Application& app, std::size_t tile) { return app.tiles[tile].segments; }

TEST(Validation, RulesInOrderWithTheirTexts) {
  // Limits are tested from both sides. Managed memory spans 0x4C000 up to but not including
  // 0xE8000: a segment of 0x9C000 bytes from the start fits exactly, while 8 bytes at 0xE7FFC end
  // at 0xE8004 and fail. A region at 0xFFFFFFF0 may have size 0xF but not 0x10, whose end no
  // longer fits in 32 bits. The command word needs 4 bytes, so offset 60 fits the 64-byte page and
  // 61 does not.
  const std::vector<Case> cases = {
      {"base", [](Application&) {}, std::nullopt},
      // 1
      {"no tiles", [](Application& a) { a.tiles.clear(); }, "application has no tiles"},
      {"no tiles before bad writes",
       [](Application& a) {
         // The added write is unaligned too, so getting the tile text shows that the tile check
         // comes first.
         a.tiles.clear();
         a.device_config_writes.push_back({0x3046, 0});
       },
       "application has no tiles"},
      // 2
      {"duplicate configuration write", [](Application& a) { a.device_config_writes.push_back({0x3044, 2}); },
       "unaligned or duplicate device configuration write"},
      {"unaligned configuration write", [](Application& a) { a.device_config_writes = {{0x3046, 0}}; },
       "unaligned or duplicate device configuration write"},
      // 3.1
      {"duplicate tile", [](Application& a) { a.tiles.push_back(TileImage{.physical_tile = 7}); },
       "duplicate physical tile 7"},
      // 3.2
      {"whole managed memory", [](Application& a) { segments(a, 1) = {Segment{0x4C000, 0x9C000, 5, {}}}; },
       std::nullopt},
      {"segment end overflows", [](Application& a) { segments(a, 1).push_back({0xFFFFFF00, 0x200, 5, {}}); },
       "segment address overflow"},
      {"segment below memory", [](Application& a) { segments(a, 0).push_back({0x4BFFC, 8, 5, {}}); },
       "invalid segment on tile 0: address=0x4bffc end=0x4c004 memory_size=8 data_size=0"},
      {"segment beyond memory", [](Application& a) { segments(a, 1).push_back({0xE8000 - 4, 8, 5, {1, 2}}); },
       "invalid segment on tile 7: address=0xe7ffc end=0xe8004 memory_size=8 data_size=2"},
      {"data beyond memory size", [](Application& a) { segments(a, 1).push_back({0x60000, 2, 1, {1, 2, 3}}); },
       "invalid segment on tile 7: address=0x60000 end=0x60002 memory_size=2 data_size=3"},
      {"tile checked before the next duplicate",
       [](Application& a) {
         // Tile 0 gets a bad segment and, later in the list, a duplicate. The segment error must
         // win, which means a tile's segments are checked before the next tile's number is looked
         // at.
         segments(a, 0).push_back({0x4BFFC, 8, 5, {}});
         a.tiles.push_back(TileImage{.physical_tile = 0});
       },
       "invalid segment on tile 0: address=0x4bffc end=0x4c004 memory_size=8 data_size=0"},
      // 3.3
      {"touching segments", [](Application& a) { segments(a, 1).push_back({0x4C018, 0x50000 - 0x4C018, 5, {}}); },
       std::nullopt},
      {"zero-size segment inside another", [](Application& a) { segments(a, 0).push_back({0x58010, 0, 3, {}}); },
       std::nullopt},
      {"overlapping segments",
       [](Application& a) { segments(a, 1) = {Segment{0x4C018, 0x18, 5, {}}, Segment{0x4C010, 0x10, 5, {}}}; },
       "overlapping segments on tile 7: 0x4c010..0x4c020 and 0x4c018..0x4c030"},
      // 4
      {"profile plan for a tile without image", [](Application& a) { a.profile_tiles[0].tile = 3; },
       "invalid tile profile plan"},
      {"second plan for a tile", [](Application& a) { a.profile_tiles.push_back(TileProfilePlan{0, {}}); },
       "invalid tile profile plan"},
      {"step indices 0, 2", [](Application& a) { a.profile_tiles[0].steps[1].index = 2; },
       "invalid tile profile plan"},
      {"no profile plans", [](Application& a) { a.profile_tiles.clear(); }, std::nullopt},
      // 5
      {"unnamed symbol", [](Application& a) { a.debug_symbols.push_back({"", 0x4C000}); },
       "invalid package debug map"},
      {"unnamed region", [](Application& a) { a.debug_regions[1].name.clear(); }, "invalid package debug map"},
      {"empty region", [](Application& a) { a.debug_regions[1].size = 0; }, "invalid package debug map"},
      {"region end overflows",
       [](Application& a) { a.debug_regions[1] = {"x", 7, 0xFFFFFFF0, 0x10}; }, "invalid package debug map"},
      {"region end at the top", [](Application& a) { a.debug_regions[1] = {"x", 7, 0xFFFFFFF0, 0xF}; },
       std::nullopt},
      {"region on a tile without image", [](Application& a) { a.debug_regions[1].tile = 3; },
       "invalid package debug map"},
      // 6.1
      {"unnamed binding", [](Application& a) { a.weights.push_back(Binding{}); }, "empty or duplicate binding "},
      {"name repeated across lists", [](Application& a) { a.inputs.push_back(Binding{.name = "output.0"}); },
       "empty or duplicate binding output.0"},
      // 6.2
      {"slice too large, before its address",
       [](Application& a) { a.inputs[0].slices.push_back({99, 0xFFFFFFF0, 0, 0x100000000}); },
       "binding input.0 slice is too large"},
      {"slice end overflows", [](Application& a) { a.inputs[0].slices.push_back({0, 0xFFFFFFF0, 0, 0x20}); },
       "binding address overflow"},
      {"slice below memory", [](Application& a) { a.outputs[0].slices.push_back({7, 0x4BFF0, 0, 0x20}); },
       "binding output.0 references invalid tile memory"},
      {"slice beyond memory", [](Application& a) { a.outputs[0].slices.push_back({7, 0xE7FF0, 0, 0x20}); },
       "binding output.0 references invalid tile memory"},
      {"slice on a tile without image", [](Application& a) { a.outputs[0].slices.push_back({3, 0x60000, 0, 8}); },
       "binding output.0 references invalid tile memory"},
      // 7
      {"duplicate page", [](Application& a) { a.host_exchange.pages.push_back({2, 8}); }, "invalid host page table"},
      {"attached page missing", [](Application& a) { a.host_exchange.attached_pages.push_back(9); },
       "invalid host page table"},
      // 8
      {"no calls, missing command page",
       [](Application& a) {
         // Page 9 is not in the page table, yet the package passes: the command page matters only
         // when there are calls.
         a.host_exchange.calls.clear();
         a.host_exchange.command_page = 9;
       },
       std::nullopt},
      // 9
      {"command page missing", [](Application& a) { a.host_exchange.command_page = 9; },
       "invalid host startup protocol"},
      {"command word at the page end", [](Application& a) { a.host_exchange.command_offset = 60; }, std::nullopt},
      {"command word beyond the page", [](Application& a) { a.host_exchange.command_offset = 61; },
       "invalid host startup protocol"},
      {"command offset overflows", [](Application& a) { a.host_exchange.command_offset = ~std::uint64_t{0} - 1; },
       "invalid host startup protocol"},
      // 10.1
      {"no invocations", [](Application& a) { run(a).invocations = 0; }, "host call run has no invocations"},
      // 10.2
      {"repeated input batch end", [](Application& a) { run(a).input_batch_ends = {2, 2}; },
       "host call run has invalid input batch boundary 2"},
      {"zero batch end", [](Application& a) { run(a).input_batch_ends = {0, 2}; },
       "host call run has invalid input batch boundary 0"},
      {"batch end beyond the slices", [](Application& a) { run(a).output_batch_ends = {1, 3}; },
       "host call run has invalid output batch boundary 3"},
      {"output batches short", [](Application& a) { run(a).output_batch_ends = {1}; },
       "host call run output batches cover 1 of 2 slices"},
      {"no batches over slices", [](Application& a) { run(a).input_batch_ends.clear(); },
       "host call run input batches cover 0 of 2 slices"},
      {"inputs checked before outputs",
       [](Application& a) {
         // Both directions now fail to cover their slices, and the input side has to be reported.
         run(a).input_batch_ends = {1};
         run(a).output_batch_ends = {};
       },
       "host call run input batches cover 1 of 2 slices"},
      // 10.3
      {"slice page missing", [](Application& a) { run(a).outputs[1].page = 9; },
       "host call run references missing page"},
      {"slice at the page end", [](Application& a) { run(a).inputs[1] = {2, 4088, 8, 8}; }, std::nullopt},
      {"slice beyond the page", [](Application& a) { run(a).inputs[1] = {2, 4089, 8, 8}; },
       "host call run exceeds page bounds"},
      {"slice end overflows", [](Application& a) { run(a).inputs[1] = {2, ~std::uint64_t{0}, 8, 1}; },
       "host call run exceeds page bounds"},
      {"calls checked in order",
       [](Application& a) {
         // The later call breaks the invocation rule and the inserted first call breaks the page
         // rule, which comes after it in the numbering. The first call's error must win, so a call
         // goes through all its rules before the next one starts.
         run(a).invocations = 0;
         a.host_exchange.calls.insert(a.host_exchange.calls.begin(),
                                      HostCall{"initialize", 0, 0, 1, {HostSlice{8, 0, 0, 1}}, {}, {1}, {}});
       },
       "host call initialize references missing page"},
  };
  for (const auto& c : cases) {
    // A fresh package for each case keeps one change from leaking into the next.
    Application app = base_package();
    c.change(app);
    auto result = app.validate();
    if (!c.rule) {
      EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error().message();
      continue;
    }
    // Fatal, because error() must not be read from a result that holds success.
    ASSERT_FALSE(result.has_value()) << c.name;
    // Compares the error object itself, not just its printed message.
    EXPECT_EQ(result.error(), PackageError::invalid(*c.rule)) << c.name << ": " << result.error().message();
  }
}

// Ends must rise strictly and finish at the slice count: {1, 3, 4} splits four slices into batches
// of 1, 2 and 1. In {3, 1} the second end falls back below 3 and is the one named. No ends are
// fine when there are no slices.
TEST(Validation, BatchEndsStandAlone) {
  HostCall call{.name = "run"};
  EXPECT_TRUE(validate_host_batch_ends(call, "input", {}, 0));
  EXPECT_TRUE(validate_host_batch_ends(call, "output", {1, 3, 4}, 4));
  auto result = validate_host_batch_ends(call, "output", {3, 1}, 4);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "invalid package: host call run has invalid output batch boundary 1");
}

}  // namespace

}  // namespace validation_test
