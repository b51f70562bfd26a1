// The linked runtime in the tile memory map: where its segments end, their
// reservation, and the executable memory elements that code makes unusable
// for data.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "zur-codegen/memory/tile_memory_map.hpp"
#include "zur-codegen/package/linked_end.hpp"
#include "zur-codegen/package/protect_executable_elements.hpp"
#include "zur-codegen/package/reserve_linked_image.hpp"
#include "zur-common/debug.hpp"

namespace {

using zur_codegen::memory::AddressRange;
using zur_codegen::memory::MemoryAllocation;
using zur_codegen::memory::TileMemoryMap;
using zur_codegen::package::IntegerConversionError;
using zur_codegen::package::linked_end;
using zur_codegen::package::PackageBuildError;
using zur_elf::LinkedSegment;

// Passed in by the reservation tests and expected back as the name of each allocation. The name
// below is different: protect_executable_elements takes no name, so that constant must match the
// one it uses itself.
constexpr std::string_view kLinkedName = "linked runtime and kernels";
constexpr std::string_view kElementsName = "executable memory elements";

TEST(LinkedEnd, IsTheLargestSegmentEnd) {
  struct Case {
    std::vector<LinkedSegment> segments;
    std::optional<std::uint32_t> end;
  };
  // In each segment the second number is the size and the third the address: 0x5C000 + 0x2010 =
  // 0x5E010. The order of segments does not matter, an empty list has no end, and one overflowing
  // segment makes the whole result absent even when the others fit.
  const Case cases[] = {
      {{{0, 0xFE8, 0x4C018}, {0x1000, 0x2010, 0x5C000}}, 0x5E010},
      {{{0x1000, 0x2010, 0x5C000}, {0, 0xFE8, 0x4C018}}, 0x5E010},
      {{}, std::nullopt},
      {{{0, 0x10, 0xFFFFFFF0}}, std::nullopt},
      {{{0, 0x10, 0x5C000}, {0x10, 0x11, 0xFFFFFFF0}}, std::nullopt},
      {{{0, 0x10, 0xFFFFFFE0}}, 0xFFFFFFF0},
  };
  // 0xFFFFFFF0 + 0x10 does not fit 32 bits: absent, as is any end that overflows.
  for (const Case& c : cases) EXPECT_EQ(linked_end(c.segments), c.end) << zur_common::debug_string(c.segments);
  // A size of 2^32 needs a size_t wider than 32 bits. At address 0 it is the size itself that does
  // not fit.
  if constexpr (sizeof(std::size_t) > 4) {
    const std::vector<LinkedSegment> huge = {{0, std::size_t{1} << 32, 0}};
    EXPECT_EQ(linked_end(huge), std::nullopt);
  }
}

// Makes one allocation per segment, in segment order, with both ranges exactly address to address
// plus size: 0x4C018 + 0xFE8 = 0x4D000. Nothing is rounded or merged.
TEST(ReserveLinkedImage, ReservesEverySegmentUnderItsName) {
  TileMemoryMap map;
  const std::vector<LinkedSegment> segments = {{0, 0xFE8, 0x4C018}, {0x1000, 0x2010, 0x5C000}};
  ASSERT_TRUE(zur_codegen::package::reserve_linked_image(map, segments, kLinkedName));
  EXPECT_EQ(map.allocations(), (std::vector<MemoryAllocation>{{kLinkedName, {0x4C018, 0x4D000}, {0x4C018, 0x4D000}},
                                                              {kLinkedName, {0x5C000, 0x5E010}, {0x5C000, 0x5E010}}}));
}

// A failed call is not undone: the map keeps what was reserved before the bad segment, so a caller
// cannot treat it as unchanged.
TEST(ReserveLinkedImage, FailuresStopAndKeepEarlierReservations) {
  struct Case {
    const char* what;
    LinkedSegment bad;
    std::string message;
  };
  std::vector<Case> cases = {
      {"an end past 32 bits", {0, 0x20, 0xFFFFFFF0}, "invalid package build: linked runtime segment range overflow"},
      {"an overlap with the first segment", {0, 0x10, 0x4C020},
       "invalid package build: " + zur_codegen::memory::MemoryLayoutError::overlap("linked runtime and kernels",
                                                                                     0x4C020, 0x4C030)
                                       .message()},
  };
  // The length is converted to 32 bits before the end is computed, so this case gives the
  // conversion error and not the range overflow.
  if constexpr (sizeof(std::size_t) > 4) {
    cases.push_back({"a length past 32 bits", {0, std::size_t{1} << 32, 0x60000},
                     PackageBuildError(IntegerConversionError{}).message()});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TileMemoryMap map;
    // The bad segment sits between two that are valid on their own. The first must remain in the
    // map, and the absence of the last shows that the loop stopped at the failure.
    const std::vector<LinkedSegment> segments = {{0, 0x100, 0x4C018}, c.bad, {0, 0x100, 0x60000}};
    auto reserved = zur_codegen::package::reserve_linked_image(map, segments, kLinkedName);
    ASSERT_FALSE(reserved);
    EXPECT_EQ(reserved.error().message(), c.message);
    EXPECT_EQ(map.allocations(), (std::vector<MemoryAllocation>{{kLinkedName, {0x4C018, 0x4C118}, {0x4C018, 0x4C118}}}));
  }
}

// An element is 0x4000 bytes. Ranges are cut off below 0x5C000 and widened to whole elements, and
// only the parts still free are reserved.
TEST(ProtectExecutableElements, ReservesTheFreeBytesOfEveryTouchedElement) {
  struct Case {
    const char* what;
    std::vector<AddressRange> already;  // reserved before, as "code"
    std::vector<AddressRange> code;
    std::vector<AddressRange> reserved;  // what the call adds, in order
  };
  // In the third case 0x5FFFC to 0x60004 widens to 0x5C000 to 0x64000; taking out the two reserved
  // pieces leaves 0x5C000 to 0x60000 and 0x60010 to 0x63000. In the last case, rounding the end up
  // would give 2^32, which 32 bits cannot hold, yet the call must succeed and add nothing.
  const Case cases[] = {
      {"four bytes take their whole element", {}, {{0x5C000, 0x5C004}}, {{0x5C000, 0x60000}}},
      {"code below the second executable region is left alone", {}, {{0x4C018, 0x4D000}}, {}},
      {"a range across a boundary takes both elements, around what is reserved",
       {{0x60000, 0x60010}, {0x63000, 0x64000}},
       {{0x5FFFC, 0x60004}},
       {{0x5C000, 0x60000}, {0x60010, 0x63000}}},
      {"an end on a boundary stays", {}, {{0x60000, 0x64000}}, {{0x60000, 0x64000}}},
      {"a range straddling the region start starts at it", {}, {{0x5A000, 0x5C010}}, {{0x5C000, 0x60000}}},
      {"later ranges take only what is still free",
       {},
       {{0x5C000, 0x5C004}, {0x5C010, 0x5C020}, {0x70000, 0x70001}},
       {{0x5C000, 0x60000}, {0x70000, 0x74000}}},
      {"an end in the last element of the address space", {}, {{0xFFFFF000, 0xFFFFFFFF}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TileMemoryMap map;
    for (const auto& [start, end] : c.already) ASSERT_TRUE(map.reserve("code", start, end));
    auto protected_ = zur_codegen::package::protect_executable_elements(map, c.code);
    ASSERT_TRUE(protected_) << protected_.error().message();
    std::vector<AddressRange> added;
    // Allocations are listed in the order they were made, so skipping the ones reserved above
    // leaves just those the call added.
    for (std::size_t i = c.already.size(); i < map.allocations().size(); ++i) {
      EXPECT_EQ(map.allocations()[i].name, kElementsName);
      added.push_back(map.allocations()[i].reserved);
    }
    EXPECT_EQ(added, c.reserved);
  }
}

}  // namespace
