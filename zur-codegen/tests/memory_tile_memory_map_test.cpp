/*
 * Checks `TileMemoryMap`, which hands out half-open address ranges of a tile's managed memory,
 * either at a fixed place (`reserve`) or at the lowest place that satisfies a request
 * (`allocate`). Hand-worked cases pin the boundaries, the error values and the rule that a refused
 * call leaves the map as it was. A random run then drives the map and a byte-per-address `Model`
 * through the same calls and compares their free lists after each step. `merge_ranges` and the
 * debug text of the errors are checked on their own.
 */
#include <random>

#include <gtest/gtest.h>

#include "zur-codegen/memory/tile_memory_map.hpp"
#include "zur-common/debug.hpp"
#include "zur-package/fixed_tile_memory_map.hpp"

namespace zur_codegen::memory {
// gtest finds `PrintTo` by argument-dependent lookup, so both overloads must sit in the namespace
// of the types they print.
inline void PrintTo(const MemoryLayoutError& e, std::ostream* out) { *out << zur_common::debug_string(e); }
inline void PrintTo(const MemoryAllocation& a, std::ostream* out) { *out << zur_common::debug_string(a); }
}  // namespace zur_codegen::memory

namespace memory_tile_memory_map_test {

namespace {

using namespace zur_codegen::memory;
using Ranges = std::vector<AddressRange>;

TEST(TileMemoryMap, StartsWithTheWholeManagedMemoryFree) {
  TileMemoryMap map;
  // The query window is clipped to the managed memory, and ends are exclusive: a window starting
  // at 0xE8000 therefore holds nothing.
  EXPECT_EQ(map.free_ranges(0, 0xFFFFFFFF), (Ranges{{0x4C000, 0xE8000}}));
  EXPECT_EQ(map.free_ranges(0x50000, 0x58000), (Ranges{{0x50000, 0x58000}}));
  EXPECT_TRUE(map.free_ranges(0xE8000, 0xFFFFFFFF).empty());
  EXPECT_TRUE(map.allocations().empty());
}

TEST(TileMemoryMap, ReserveTakesExactlyItsRange) {
  TileMemoryMap map;
  ASSERT_TRUE(map.reserve("runtime state", 0x58000, 0x586E0));
  EXPECT_EQ(map.free(), (Ranges{{0x4C000, 0x58000}, {0x586E0, 0xE8000}}));
  // Ending exactly where a reservation starts, and a whole free range.
  ASSERT_TRUE(map.reserve("aperture", 0x50000, 0x58000));
  auto whole = map.reserve("top", 0x586E0, 0xE8000);
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, (MemoryAllocation{"top", {0x586E0, 0xE8000}, {0x586E0, 0xE8000}}));
  EXPECT_EQ(map.free(), (Ranges{{0x4C000, 0x50000}}));

  auto before = map.free();
  auto allocations = map.allocations().size();
  struct Case {
    std::uint32_t start, end;
    MemoryLayoutError error;
    const char* message;
  };
  // Only 0x4C000..0x50000 is free here. The first case runs one byte into "aperture"; the second
  // starts below the managed memory, which is reported as an overlap too. Empty and reversed
  // ranges are invalid requests instead.
  const Case cases[] = {
      {0x4F000, 0x50001, MemoryLayoutError::overlap("code", 0x4F000, 0x50001),
       "tile-memory region code at 0x4f000..0x50001 overlaps another allocation"},
      {0x4B000, 0x4C100, MemoryLayoutError::overlap("code", 0x4B000, 0x4C100),
       "tile-memory region code at 0x4b000..0x4c100 overlaps another allocation"},
      {0x4C100, 0x4C100, MemoryLayoutError::invalid_request("code"), "invalid tile-memory request for code"},
      {0x4C200, 0x4C100, MemoryLayoutError::invalid_request("code"), "invalid tile-memory request for code"},
  };
  for (const auto& c : cases) {
    auto r = map.reserve("code", c.start, c.end);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(r.error().message(), c.message);
  }
  EXPECT_EQ(map.free(), before);
  EXPECT_EQ(map.allocations().size(), allocations);
}

TEST(TileMemoryMap, AllocateKeepsTrailingBytesAndAlignmentOutOfTheRange) {
  TileMemoryMap map;
  MemoryRequest request{.name = "host programs", .lower = 0x5C000, .upper = 0x80000, .size = 100,
                        .start_alignment = 8, .end_alignment = 8, .trailing_bytes = 64};
  auto first = map.allocate(request);
  ASSERT_TRUE(first);
  // `range` is the 100 bytes asked for, ending at 0x5C064. `reserved` adds the 64 trailing bytes,
  // giving 0x5C0A4, and rounds that up to a multiple of 8: 0x5C0A8, where the second allocation
  // starts.
  EXPECT_EQ(*first, (MemoryAllocation{"host programs", {0x5C000, 0x5C064}, {0x5C000, 0x5C0A8}}));
  EXPECT_EQ(map.allocations().back(), *first);
  auto second = map.allocate(request);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->range.first, 0x5C0A8u);
}

TEST(TileMemoryMap, AllocateSkipsRangesTooSmallAndNamesTheRequestedSize) {
  TileMemoryMap map;
  ASSERT_TRUE(map.reserve("a", 0x4C000, 0x60004));
  ASSERT_TRUE(map.reserve("b", 0x60010, 0x60100));
  ASSERT_TRUE(map.reserve("c", 0x60110, 0x70000));
  // 0x60004..0x60010 is too small once aligned and padded; 0x60100..0x60110 fits exactly.
  MemoryRequest request{.name = "rows", .lower = 0x60000, .upper = 0x70000, .size = 12,
                        .start_alignment = 16, .end_alignment = 16, .trailing_bytes = 4};
  auto placed = map.allocate(request);
  ASSERT_TRUE(placed);
  EXPECT_EQ(placed->reserved, (AddressRange{0x60100, 0x60110}));

  // Nothing in the window can hold 32 bytes now, and the free memory from 0x70000 on lies outside
  // it. The error names the 32 bytes requested, without the trailing bytes or rounding.
  request.size = 32;
  auto none = map.allocate(request);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), MemoryLayoutError::no_range("rows", 32));
  EXPECT_EQ(none.error().message(), "no tile-memory range can satisfy rows (32 bytes)");
}

TEST(TileMemoryMap, MalformedAndOverflowingRequests) {
  const MemoryRequest good{.name = "x", .lower = 0x4C000, .upper = 0xE8000, .size = 4,
                           .start_alignment = 4, .end_alignment = 4, .trailing_bytes = 0};
  // Takes a copy of `good`, so each case differs from a valid request only in the fields its
  // lambda sets.
  auto with = [&](auto change) {
    MemoryRequest r = good;
    change(r);
    return r;
  };
  struct Case {
    MemoryRequest request;
    MemoryLayoutError error;
  };
  const auto invalid = MemoryLayoutError::invalid_request("x");
  const Case cases[] = {
      {with([](MemoryRequest& r) { r.size = 0; }), invalid},
      {with([](MemoryRequest& r) { r.start_alignment = 0; }), invalid},
      {with([](MemoryRequest& r) { r.end_alignment = 3; }), invalid},
      {with([](MemoryRequest& r) { r.upper = r.lower; }), invalid},
      // Rounding the start up would pass 2^32: the search stops.
      {with([](MemoryRequest& r) {
         r.lower = 0xFFFFFF00;
         r.upper = 0xFFFFFFFF;
         r.start_alignment = 0x80000000;
       }),
       invalid},
      // Rounding the end up would pass 2^32: the search stops.
      {with([](MemoryRequest& r) {
         // From 0x4C000 this size ends at 0xFFFFFFFC, which still fits in 32 bits; only rounding
         // up to a multiple of 8 reaches 2^32.
         r.size = 0xFFFB3FFC;
         r.end_alignment = 8;
       }),
       invalid},
      // The end itself overflows: that range is skipped and nothing fits.
      {with([](MemoryRequest& r) { r.size = 0xFFFFFFF0; }), MemoryLayoutError::no_range("x", 0xFFFFFFF0)},
      {with([](MemoryRequest& r) { r.start_alignment = 0x80000000; }), MemoryLayoutError::no_range("x", 4)},
  };
  for (const auto& c : cases) {
    TileMemoryMap map;
    auto r = map.allocate(c.request);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_TRUE(map.allocations().empty());
    EXPECT_EQ(map.free(), (Ranges{{0x4C000, 0xE8000}}));
  }
}

TEST(TileMemoryMap, NextFreeFindsTheFirstAlignedFreeAddress) {
  TileMemoryMap map;
  ASSERT_TRUE(map.reserve("a", 0x4C000, 0x60004));
  // The first free byte is 0x60004, which rounds up to 0x60010 for alignment 16. The upper bound
  // is exclusive: 0x60011 still admits that address, while 0x60010 further down does not.
  EXPECT_EQ(map.next_free(0x4C000, 0x4C000, 0xE8000, 16, "x"), 0x60010u);
  EXPECT_EQ(map.next_free(0x70001, 0x4C000, 0xE8000, 1, "x"), 0x70001u);
  EXPECT_EQ(map.next_free(0, 0x4C000, 0x60011, 16, "x"), 0x60010u);

  auto above = map.next_free(0xE8000, 0x4C000, 0xFFFFFFFF, 4, "profile samples");
  ASSERT_FALSE(above);
  // `next_free` looks for a single address, so its failure is reported as a request for 1 byte.
  EXPECT_EQ(above.error(), MemoryLayoutError::no_range("profile samples", 1));
  EXPECT_EQ(map.next_free(0x60000, 0x4C000, 0x60010, 16, "x").error(), MemoryLayoutError::no_range("x", 1));
  EXPECT_EQ(map.next_free(0, 0, 0xFFFFFFFF, 6, "x").error(), MemoryLayoutError::invalid_request("x"));
}

// A byte-per-address model of the managed memory: first fit is the lowest
// aligned start whose whole reserved range is free, inside the window.
struct Model {
  static constexpr std::uint32_t BASE = zur_package::TILE_MEMORY_BASE;
  std::vector<bool> used = std::vector<bool>(zur_package::TILE_MEMORY_END - BASE, false);

  // Addresses outside the managed memory count as taken, which also keeps the index into `used`
  // within bounds.
  bool free(std::uint64_t start, std::uint64_t end) const {
    if (start < BASE || end > zur_package::TILE_MEMORY_END) return false;
    for (auto a = start; a < end; ++a) {
      if (used[a - BASE]) return false;
    }
    return true;
  }
  // Does no bounds check: call it only for a range that `free` has accepted.
  void take(std::uint64_t start, std::uint64_t end) {
    for (auto a = start; a < end; ++a) used[a - BASE] = true;
  }
  std::optional<AddressRange> allocate(const MemoryRequest& r) const {
    // The mask works only for powers of two. With 64-bit operands, sums near the top of the 32-bit
    // address space do not wrap.
    auto align = [](std::uint64_t x, std::uint64_t a) { return (x + a - 1) & ~(a - 1); };
    for (std::uint64_t s = align(std::max<std::uint64_t>(r.lower, BASE), r.start_alignment); s < r.upper;
         s += r.start_alignment) {
      std::uint64_t end = align(s + r.size + r.trailing_bytes, r.end_alignment);
      // The end never decreases as the start moves up, so once it passes the window no later start
      // can fit.
      if (end > r.upper) return std::nullopt;
      if (free(s, end)) return AddressRange{static_cast<std::uint32_t>(s), static_cast<std::uint32_t>(end)};
    }
    return std::nullopt;
  }
  // Joins neighbouring free bytes into the longest possible runs, in ascending order, the form
  // `map.free()` is compared in. If only the third of four bytes is used, the runs are
  // `BASE..BASE+2` and `BASE+3..BASE+4`.
  Ranges runs() const {
    Ranges out;
    for (std::uint32_t i = 0; i < used.size(); ++i) {
      if (used[i]) continue;
      if (!out.empty() && out.back().second == BASE + i) {
        ++out.back().second;
      } else {
        out.emplace_back(BASE + i, BASE + i + 1);
      }
    }
    return out;
  }
};

TEST(TileMemoryMap, RandomRequestsAgreeWithAByteModel) {
  // The fixed seed makes each run replay the same requests, so a reported step number can be
  // reproduced.
  std::mt19937 random(7);
  TileMemoryMap map;
  Model model;
  auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(random() % n); };
  for (int step = 0; step < 400; ++step) {
    // Starts up to 0x40 bytes below the managed memory, so that its lower edge is exercised as
    // well; the highest start is 0xE7FBF.
    std::uint32_t lower = Model::BASE - 0x40 + pick(0x9C000);
    std::uint32_t upper = lower + 1 + pick(0x3000);
    if (step % 3 == 0) {
      std::uint32_t end = lower + 1 + pick(0x400);
      auto r = map.reserve("fixed", lower, end);
      EXPECT_EQ(r.has_value(), model.free(lower, end)) << step;
      if (r) model.take(lower, end);
    } else {
      // Braced initializers are evaluated left to right, so the order of the `pick` calls, and
      // with it the random sequence, is fixed. Alignments are powers of two, up to 64 for the
      // start and 16 for the end.
      MemoryRequest request{.name = "piece", .lower = lower, .upper = upper, .size = 1 + pick(0x300),
                            .start_alignment = 1u << pick(7), .end_alignment = 1u << pick(5),
                            .trailing_bytes = pick(3) == 0 ? pick(0x80) : 0};
      auto expected = model.allocate(request);
      auto r = map.allocate(request);
      ASSERT_EQ(r.has_value(), expected.has_value()) << step;
      if (r) {
        EXPECT_EQ(r->reserved, *expected) << step;
        EXPECT_EQ(r->range, (AddressRange{r->reserved.first, r->reserved.first + request.size})) << step;
        model.take(expected->first, expected->second);
      } else {
        // Size, window and alignments are well formed by construction, so a lack of room is the
        // one error to expect.
        EXPECT_EQ(r.error(), MemoryLayoutError::no_range("piece", request.size)) << step;
      }
    }
    // Stops at the first difference, since later steps would build on maps that already disagree.
    ASSERT_EQ(map.free(), model.runs()) << step;
  }
}

TEST(MergeRanges, SortsAndMergesOverlappingAndTouchingRanges) {
  struct Case {
    Ranges input;
    Ranges merged;
  };
  // In the first case 0..4 touches 4..6 and they join, while the gap from 6 to 8 keeps 8..12
  // apart. In the fifth, 2..3 lies inside 0..10 and must not pull the running end back to 3, or
  // 9..20 would start a new range.
  const Case cases[] = {
      {{{8, 12}, {0, 4}, {4, 6}}, {{0, 6}, {8, 12}}},
      {{}, {}},
      {{{5, 5}}, {{5, 5}}},                              // an empty range touching nothing stays
      {{{0, 5}, {5, 5}, {7, 7}}, {{0, 5}, {7, 7}}},      // one touching a range merges into it
      {{{0, 10}, {2, 3}, {9, 20}, {21, 22}}, {{0, 20}, {21, 22}}},
      {{{3, 4}, {3, 4}}, {{3, 4}}},
  };
  for (const auto& c : cases) EXPECT_EQ(merge_ranges(c.input), c.merged);
}

// The debug form prints addresses in decimal, unlike `message()`, which uses hexadecimal.
TEST(MemoryLayoutError, DebugForms) {
  EXPECT_EQ(zur_common::debug_string(MemoryLayoutError::overlap("code", 1, 2)),
            "Overlap { name: \"code\", start: 1, end: 2 }");
  EXPECT_EQ(zur_common::debug_string(MemoryLayoutError::no_range("rows", 32)), "NoRange { name: \"rows\", bytes: 32 }");
}

}  // namespace

}  // namespace memory_tile_memory_map_test
