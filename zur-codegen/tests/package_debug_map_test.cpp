// The package's debug maps: the linked runtime's regions and symbols, each
// tile's generated code, exchange rows and host exchange programs, and the
// names they give program counters.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "package_tile_image_support.hpp"
#include "zur-codegen/package/debug_maps.hpp"
#include "zur-codegen/package/runtime_link.hpp"
#include "zur-codegen/package/runtime_symbols.hpp"

namespace {

using zur_codegen::emit::GeneratedProgram;
using zur_codegen::package::add_generated_debug_map;
using zur_codegen::package::add_host_exchange_program_regions;
using zur_codegen::package::add_linked_debug_map;
using zur_codegen::package::exchange_row_debug_size;
using zur_package::Application;
using zur_package::DebugRegion;
using zur_package::DebugSymbol;
using Regions = std::vector<DebugRegion>;
using Symbols = std::vector<DebugSymbol>;

TEST(LinkedDebugMap, RegionsAndTheSymbolsInsideThem) {
  zur_elf::LinkedImage linked;
  // Each segment is an offset, a size and an address. The third starts at 0xFFFFFFF0 with size
  // 0x20, so its end would be 0x100000010, past what 32 bits can hold.
  linked.segments = {{0, 0x20, 0x4C018}, {0x20, 0x10, 0x5C000}, {0x30, 0x20, 0xFFFFFFF0}};
  // The names probe the edges of the segments. The second covers 0x5C000 up to but not including
  // 0x5C010, so last_byte is inside and region_end is not; `below` lies one byte before the first
  // segment, and 0x58000 falls in the gap between two.
  linked.symbols = {{"zeta", 0x5C000},      {"alpha", 0x5C000},      {"start", 0x4C018},
                    {"last_byte", 0x5C00F}, {"region_end", 0x5C010}, {"tarnwick_static_completion", 0x58000},
                    {"top", 0xFFFFFFF8},    {"max", 0xFFFFFFFF},     {"below", 0x4C017}};
  Application application;
  ASSERT_TRUE(add_linked_debug_map(application, linked));
  EXPECT_EQ(application.debug_regions, (Regions{{"linked executable", 0xFFFFFFFF, 0x4C018, 0x20},
                                                {"linked executable", 0xFFFFFFFF, 0x5C000, 0x10},
                                                {"linked executable", 0xFFFFFFFF, 0xFFFFFFF0, 0x20}}));
  // Ascending by address, name order at one address; the end of the top
  // segment saturates, so its last address stays outside.
  EXPECT_EQ(
      application.debug_symbols,
      (Symbols{
          {"start", 0x4C018}, {"alpha", 0x5C000}, {"zeta", 0x5C000}, {"last_byte", 0x5C00F}, {"top", 0xFFFFFFF8}}));
}

TEST(LinkedDebugMap, OversizedSegmentAddsNothing) {
  zur_elf::LinkedImage linked;
  // The first segment is valid and the second has a size of 2^32, one more than 32 bits can hold.
  // Its failure must also keep out the region of the first, so the application is left untouched.
  linked.segments = {{0, 0x20, 0x4C018}, {0x20, std::size_t{1} << 32, 0x5C000}};
  linked.symbols = {{"start", 0x4C018}};
  Application application;
  auto added = add_linked_debug_map(application, linked);
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().message(), "integer conversion failed: value out of range for the target integer type");
  EXPECT_TRUE(application.debug_regions.empty());
  EXPECT_TRUE(application.debug_symbols.empty());
}

TEST(GeneratedDebugMap, CodeAndRowsOfOneTile) {
  GeneratedProgram program;
  program.code.assign(12, 0);
  // Each word takes four bytes: three words give a region of 12 bytes and one word gives 4. The
  // row without words gets no region, and the others keep their order here although the last has
  // the lowest address.
  program.rows = {{{1, 2, 3}, 0x61000}, {{}, 0x62000}, {{4}, 0x60000}};
  Application application;
  ASSERT_TRUE(add_generated_debug_map(application, 9, 0x64000, program));
  EXPECT_EQ(application.debug_regions, (Regions{{"generated tile program", 9, 0x64000, 12},
                                                {"exchange row", 9, 0x61000, 12},
                                                {"exchange row", 9, 0x60000, 4}}));
  // The offset is counted from the start of the region: 0x64008 - 0x64000 = 0x8.
  EXPECT_EQ(application.symbolize_pc(9, 0x64008), "generated tile program+0x8");
  EXPECT_EQ(application.symbolize_pc(9, 0x60002), "exchange row+0x2");
  // The same address on tile 8 has no name, because the regions were added for tile 9.
  EXPECT_EQ(application.symbolize_pc(8, 0x64008), std::nullopt);

  // With no code there is no region for the program, but the rows are still added.
  Application empty_code;
  program.code.clear();
  ASSERT_TRUE(add_generated_debug_map(empty_code, 9, 0x64000, program));
  EXPECT_EQ(empty_code.debug_regions, (Regions{{"exchange row", 9, 0x61000, 12}, {"exchange row", 9, 0x60000, 4}}));
}

TEST(GeneratedDebugMap, RowSizes) {
  struct Case {
    std::size_t words;
    std::uint32_t bytes;
  };
  // 0x3FFFFFFF words are the most that fit: times four they make 0xFFFFFFFC bytes, while one more
  // word would make 2^32.
  for (const Case& c : {Case{1, 4}, Case{0x3FFFFFFF, 0xFFFFFFFC}}) {
    EXPECT_EQ(exchange_row_debug_size(c.words), c.bytes) << c.words;
  }
  struct Failure {
    std::size_t words;
    const char* message;
  };
  // Two different steps fail. 0x40000000 words fit in 32 bits but their byte count does not,
  // whereas 2^32 words already fail when the word count itself is converted, hence the other
  // message.
  for (const Failure& f :
       {Failure{0x40000000, "invalid package build: exchange debug range overflow"},
        Failure{std::size_t{1} << 32, "integer conversion failed: value out of range for the target integer type"}}) {
    auto size = exchange_row_debug_size(f.words);
    ASSERT_FALSE(size) << f.words;
    EXPECT_EQ(size.error().message(), f.message) << f.words;
  }
}

TEST(HostExchangeProgramRegions, ExecutableNonEmptySegmentsOnly) {
  // The kept segments have third values 5 and 4, which share the bit 4; 1 and 3 lack it. The
  // segment at 0x6E000 has that bit but a size of zero, so it is dropped, while the one at 0x6F000
  // is kept for its size of 8 although it carries no data.
  const std::vector<zur_package::Segment> host = {{0x6C000, 0x40, 5, {1}},
                                                  {0x6D000, 0x20, 1, {2}},
                                                  {0x6E000, 0, 5, {}},
                                                  {0x6F000, 0x8, 4, {}},
                                                  {0x70000, 0x10, 3, {3}}};
  Application application;
  add_host_exchange_program_regions(application, 4, host);
  EXPECT_EQ(application.debug_regions,
            (Regions{{"host exchange program", 4, 0x6C000, 0x40}, {"host exchange program", 4, 0x6F000, 0x8}}));
}

TEST(LinkedDebugMap, NamesTheRuntimeOfARealLink) {
  const auto& inputs = tile_image_support::link_inputs();
  auto linked =
      zur_codegen::package::link_runtime(inputs.objects, zur_codegen::package::runtime_symbols(0, 0, 0).value(),
                                         inputs.plan.compilations, inputs.retained);
  ASSERT_TRUE(linked) << linked.error().message();
  Application application;
  ASSERT_TRUE(add_linked_debug_map(application, *linked));
  // Every segment of the link yields one region, with none merged or left out.
  ASSERT_EQ(application.debug_regions.size(), linked->segments.size());

  // These names must not appear among the debug symbols, like tarnwick_static_completion in the
  // small example above, whose address lies outside the segments.
  for (const char* absolute : {"tarnwick_static_completion", "tarnwick_static_worker_stack_base",
                               "tarnwick_static_prng_seed", "tarnwick_static_program"}) {
    EXPECT_TRUE(std::ranges::none_of(application.debug_symbols, [&](const DebugSymbol& s) {
      return s.name == absolute;
    })) << absolute;
  }
  // The empty braces select the default ordering, and the projection compares addresses alone.
  EXPECT_TRUE(std::ranges::is_sorted(application.debug_symbols, {}, &DebugSymbol::address));
  const std::uint32_t start = linked->symbols.at("tarnwick_static_start");
  // Linked regions are stored under 0xFFFFFFFF instead of a tile number, yet lookups for tile 1000
  // and for tile 3 both find the runtime's symbols. An address past a symbol is given as that
  // symbol plus the distance, here 4.
  EXPECT_EQ(application.symbolize_pc(1000, start + 4), "tarnwick_static_start+0x4");
  const std::uint32_t complete = linked->symbols.at("tarnwick_static_complete");
  EXPECT_EQ(application.symbolize_pc(3, complete), "tarnwick_static_complete+0x0");
}

}  // namespace
