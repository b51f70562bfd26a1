// The per-tile allocator: reuse by lifetime, the regions and the interleaved
// offset, the host exchange aperture, memory elements fenced by conflicts,
// striped iterated inputs, the size-ordered retry, the keys that order the
// requests of both passes, and the free ranges.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "zur-codegen/place/allocate_requests.hpp"
#include "zur-codegen/place/analyze_allocations.hpp"
#include "zur-codegen/place/arena.hpp"
#include "zur-codegen/place/element_spans.hpp"
#include "zur-codegen/place/place_tile.hpp"
#include "zur-codegen/place/tile_share.hpp"
#include "zur-codegen/tests/place_test_support.hpp"
#include "zur-common/debug.hpp"

namespace place_arena_test {

namespace {

using namespace place_test;
using zur_codegen::memory::AddressRange;
using zur_codegen::place::AddressMap;
using zur_codegen::place::AllocationRequest;
using zur_codegen::place::Arena;
using zur_codegen::place::END_STEP;
using zur_codegen::place::PlacementError;
using zur_codegen::place::ShardIndex;
using zur_codegen::place::TileAliasGroups;

using Ranges = std::vector<AddressRange>;

// Builds the simplest request: one shard at offset 0, no conflicts and no stripe. Both first and
// last are inclusive steps.
AllocationRequest request(ShardIndex root, std::uint32_t bytes, std::uint32_t first, std::uint32_t last,
                          MemoryClass memory_class = STANDARD, std::uint32_t alignment = 4) {
  return AllocationRequest{{{root, 0}}, {}, std::nullopt, first, last, bytes, alignment, memory_class};
}

// Runs one pass of `requests` (roots 0..n-1, each its own group) over `free`.
class Pass {
 public:
  // The members vector gets its full size before the loop, so its elements don't move while groups
  // are built on them. All groups point at the same default requirement and lifetime, because
  // steps, sizes and alignments come from the requests. Those pointers lead into this object, so a
  // copy of a Pass would still refer to the original.
  explicit Pass(std::size_t roots) : builder_(1), members_(roots) {
    for (std::size_t i = 0; i < roots; ++i) {
      builder_.shard(0, 4);
      members_[i] = {i};
      groups_.push_back(zur_codegen::place::TileGroup{i, members_[i], &requirement_, &lifetime_, nullptr});
    }
  }

  // The address of every root, or the error.
  std::expected<std::vector<std::uint32_t>, PlacementError> run(const std::vector<AllocationRequest>& requests,
                                                                Ranges free, std::uint32_t offset = 0,
                                                                bool size_ordered = false) {
    // Starting from a new arena drops whatever an earlier run left behind.
    arena_ = Arena{};
    // The ranges are copied here before the next line moves them away, so these two lines can't
    // change places.
    arena_.usable = free;
    arena_.free = std::move(free);
    arena_.offset = offset;
    arena_.size_ordered = size_ordered;
    AddressMap addresses;
    auto placed =
        zur_codegen::place::allocate_requests(builder_.graph(), 0, requests, groups_, arena_, addresses);
    if (!placed) return std::unexpected(placed.error());
    // Callers read entry i as the address of root i, which needs the map to iterate in shard order
    // and each root to be placed.
    std::vector<std::uint32_t> out;
    for (const auto& [shard, address] : addresses) out.push_back(address);
    return out;
  }
  const Arena& arena() const { return arena_; }

 private:
  GraphBuilder builder_;
  std::vector<std::vector<ShardIndex>> members_;
  zur_codegen::place::Requirement requirement_;
  zur_codegen::place::Lifetime lifetime_;
  TileAliasGroups groups_;
  Arena arena_;
};

// The last step is inclusive. Storage last used at step 3 is free for a request that starts at
// step 4, but with last step 4 both are live at once and the second moves up by 0x100 to 0x60100.
// Both request orders must agree on this.
TEST(PlaceArena, StorageIsReusedOnlyAfterItsLastStep) {
  struct Case {
    std::uint32_t first_last;
    std::uint32_t second_first;
    std::vector<std::uint32_t> addresses;
  };
  for (const Case& c : {Case{3, 4, {0x60000, 0x60000}}, Case{4, 4, {0x60000, 0x60100}}}) {
    for (const bool size_ordered : {false, true}) {
      Pass pass(2);
      const auto addresses = pass.run({request(0, 0x100, 1, c.first_last), request(1, 0x100, c.second_first, 6)},
                                      {{0x60000, 0x70000}}, 0, size_ordered);
      ASSERT_TRUE(addresses.has_value());
      EXPECT_EQ(*addresses, c.addresses) << c.first_last << (size_ordered ? " size-ordered" : " time-ordered");
    }
  }
}

// Standard requests try the region below 0x80000 first and ignore the offset. Interleaved ones go
// only to 0x80000 and above, starting at 0x80000 plus the offset.
TEST(PlaceArena, RegionsAndTheInterleavedOffset) {
  struct Case {
    const char* name;
    AllocationRequest request;
    Ranges free;
    std::uint32_t offset;
    // Without a value the request must be refused.
    std::optional<std::uint32_t> address;
  };
  // The range from 0x7FF00 has only 0x100 bytes below 0x80000, so 0x1000 bytes start at 0x80000.
  // With offset 0x100 the interleaved start is 0x80100, which alignment 0x200 rounds up to
  // 0x80200, and which a range starting at 0x84000 raises to 0x84000. The range 0x7F800 to 0x80800
  // is long enough in total but has only 0x800 bytes on either side of the boundary.
  const std::vector<Case> cases = {
      {"standard fits low", request(0, 0x1000, 1, 1), {{0x60000, 0x90000}}, 0x100, 0x60000},
      {"standard that must go high ignores the offset", request(0, 0x1000, 1, 1), {{0x7FF00, 0x90000}}, 0x100,
       0x80000},
      {"interleaved goes high even with low SRAM free", request(0, 0x1000, 1, 1, INTERLEAVED, 0x40),
       {{0x60000, 0x90000}}, 0x100, 0x80100},
      {"interleaved with offset 0", request(0, 0x1000, 1, 1, INTERLEAVED, 0x40), {{0x60000, 0x90000}}, 0, 0x80000},
      {"interleaved offset rounded to the alignment", request(0, 0x1000, 1, 1, INTERLEAVED, 0x200),
       {{0x80000, 0x90000}}, 0x100, 0x80200},
      {"interleaved in a range starting above the base", request(0, 0x1000, 1, 1, INTERLEAVED, 0x40),
       {{0x60000, 0x70000}, {0x84000, 0x90000}}, 0x100, 0x84000},
      {"interleaved with only low SRAM", request(0, 0x1000, 1, 1, INTERLEAVED, 0x40), {{0x60000, 0x7F000}}, 0,
       std::nullopt},
      {"a candidate never crosses 0x80000", request(0, 0x1000, 1, 1), {{0x7F800, 0x80800}}, 0, std::nullopt},
      {"the lowest address of the low region wins", request(0, 0x1000, 1, 1),
       {{0x60000, 0x60800}, {0x61000, 0x63000}, {0x81000, 0x90000}}, 0, 0x61000},
      {"an alignment not a power of two fits nowhere", request(0, 0x10, 1, 1, STANDARD, 12), {{0x60000, 0x70000}},
       0, std::nullopt},
  };
  for (const Case& c : cases) {
    Pass pass(1);
    const auto addresses = pass.run({c.request}, c.free, c.offset);
    if (!c.address) {
      ASSERT_FALSE(addresses.has_value()) << c.name;
      // The error must repeat the class and byte count of the request that failed.
      EXPECT_EQ(addresses.error(), PlacementError::out_of_memory(0, c.request.memory_class, c.request.bytes))
          << c.name;
      continue;
    }
    ASSERT_TRUE(addresses.has_value()) << c.name;
    EXPECT_EQ(addresses->front(), *c.address) << c.name;
  }
}

// The range at 0x50000 is the aperture. Storage live at step 0 or at END_STEP must stay out of it,
// since it is in use outside the program's own steps. Only the request for steps 2 to 5 may take
// it, and it does so because the address is the lowest.
TEST(PlaceArena, TheApertureIsForStorageLiveOnlyInsideTheProgram) {
  const Ranges free = {{0x50000, 0x58000}, {0x60000, 0x70000}};
  struct Case {
    std::uint32_t first;
    std::uint32_t last;
    std::uint32_t address;
  };
  for (const Case& c : {Case{0, 3, 0x60000}, Case{2, END_STEP, 0x60000}, Case{2, 5, 0x50000}}) {
    Pass pass(1);
    const auto addresses = pass.run({request(0, 0x100, c.first, c.last)}, free);
    ASSERT_TRUE(addresses.has_value());
    EXPECT_EQ(addresses->front(), c.address) << c.first << ".." << c.last;
  }
}

// Conflicting storages may never share a memory element, whatever their lifetimes. Elements are
// 0x8000 bytes from 0x80000 up and 0x4000 below, so 0x100 bytes at 0x80000 push the second storage
// to 0x88000, and at 0x60000 to 0x64000. Without a conflict, only a live neighbour matters.
TEST(PlaceArena, AConflictFencesWholeElementsEvenAfterRelease) {
  struct Case {
    const char* name;
    std::uint32_t first_start;  // where the free range starts
    std::uint32_t first_last;   // the last step of the first storage
    bool conflict;
    std::uint32_t expected;     // the second storage's address
  };
  const std::vector<Case> cases = {
      {"released high storage", 0x80000, 1, true, 0x88000},
      {"live high storage", 0x80000, 9, true, 0x88000},
      {"released high storage, no conflict", 0x80000, 1, false, 0x80000},
      {"live high storage, no conflict", 0x80000, 9, false, 0x80100},
      {"released low storage", 0x60000, 1, true, 0x64000},
  };
  for (const Case& c : cases) {
    AllocationRequest second = request(1, 0x100, 5, 9);
    // Only the later request names the conflict, which is enough because the first is already
    // placed by then.
    if (c.conflict) second.conflicts = {0};
    Pass pass(2);
    const auto addresses = pass.run({request(0, 0x100, 1, c.first_last), second}, {{c.first_start, 0x90000}});
    ASSERT_TRUE(addresses.has_value()) << c.name;
    EXPECT_EQ((*addresses)[0], c.first_start) << c.name;
    EXPECT_EQ((*addresses)[1], c.expected) << c.name;
  }
}

// Both ends are widened to element boundaries, and a range across 0x80000 is split because the
// element size changes there. The end 0x98001 is one byte into an element and pulls in all of it,
// up to 0xA0000. An empty range gives no spans. At the top of the address space the end is capped
// at 0xFFFFFFFF, as rounding up would wrap to 0.
TEST(PlaceArena, ElementSpansAreWholeElementsOnEitherSideOf0x80000) {
  EXPECT_EQ(zur_codegen::place::element_spans(0x7F000, 0x81000), (Ranges{{0x7C000, 0x80000}, {0x80000, 0x88000}}));
  EXPECT_EQ(zur_codegen::place::element_spans(0x50010, 0x50110), (Ranges{{0x50000, 0x54000}}));
  EXPECT_EQ(zur_codegen::place::element_spans(0x88000, 0x98001), (Ranges{{0x88000, 0xA0000}}));
  EXPECT_EQ(zur_codegen::place::element_spans(0x4000, 0x8000), (Ranges{{0x4000, 0x8000}}));
  EXPECT_EQ(zur_codegen::place::element_spans(0x60000, 0x60000), Ranges{});
  EXPECT_EQ(zur_codegen::place::element_spans(0xFFFFFF00, 0xFFFFFFFF), (Ranges{{0xFFFF8000, 0xFFFFFFFF}}));
}

// Four blocks of a 0xC000 stride whose iterations conflict.
TEST(PlaceArena, StripedIteratedBlocksOwnTheirHighElements) {
  // The block offsets are multiples of 0xC000 and the request is 4 * 0xC000 = 0x30000 bytes. The
  // 0x10000 is the spacing used in high memory, which is 0xC000 rounded up to whole elements of
  // 0x8000.
  const AllocationRequest striped{{{0, 0}, {1, 0xC000}, {2, 0x18000}, {3, 0x24000}},
                                  {},
                                  0x10000,
                                  1,
                                  1,
                                  0x30000,
                                  0x4000,
                                  STANDARD};
  Pass high(4);
  const auto addresses = high.run({striped}, {{0x90000, 0xE0000}});
  ASSERT_TRUE(addresses.has_value());
  EXPECT_EQ(*addresses, (std::vector<std::uint32_t>{0x90000, 0xA0000, 0xB0000, 0xC0000}));
  // The gap after the last block is taken as well: four spacings of 0x10000 reach 0xD0000, so
  // nothing else can enter its last element.
  EXPECT_EQ(high.arena().occupied, (Ranges{{0x90000, 0xD0000}}));

  // In low memory 0xC000 is exactly three elements of 0x4000, so neighbouring blocks already have
  // separate elements and stay packed.
  Pass low(4);
  const auto packed = low.run({striped}, {{0x40000, 0x80000}});
  ASSERT_TRUE(packed.has_value());
  EXPECT_EQ(*packed, (std::vector<std::uint32_t>{0x40000, 0x4C000, 0x58000, 0x64000}));
  EXPECT_EQ(low.arena().occupied, (Ranges{{0x40000, 0x70000}}));

  // The range has 0x38000 bytes, enough for the packed 0x30000 but not for the striped layout, so
  // the request must be refused and not packed.
  Pass too_small(4);
  const auto refused = too_small.run({striped}, {{0x90000, 0xC8000}});
  EXPECT_EQ(refused, std::unexpected(PlacementError::out_of_memory(0, STANDARD, 0x30000)))
      << "the error names the request's bytes, not the striped size";
}

using Placed = std::expected<zur_codegen::place::TilePlacement, PlacementError>;

// The per-tile step for `tile` of `program`, as place_with_offset runs it.
Placed place(const zur_codegen::low::LowProgram& program, const Ranges& usable, std::size_t tile = 0,
             std::uint32_t offset = 0) {
  // The expectation marks the test as failed, and the early return below still hands the error to
  // the caller, so the missing analysis is not dereferenced.
  const auto analysis = zur_codegen::place::analyze_allocations(program);
  EXPECT_TRUE(analysis.has_value());
  if (!analysis) return std::unexpected(analysis.error());
  const auto shares = zur_codegen::place::split_by_tile(*program.graph, *analysis);
  // The share index wraps around, but the tile number is passed on unchanged. A test can thus
  // place a one-tile program under a tile number far beyond it, as PerTileErrors does.
  return zur_codegen::place::place_tile(program, *analysis, shares.at(tile % shares.size()), usable, offset, tile);
}

// At step 1 a kernel reads A (0x100 bytes), B (0xC0) and C (0x80) and writes
// D (0x40); B and D are outputs. At step 2, E (0x180 bytes) needs a hole that
// the time-ordered pass leaves split in two (A's and C's), so only the
// size-ordered retry places it.
TEST(PlaceArena, AFragmentedTileRecoversInSizeOrder) {
  // The four sizes of step 1 add up to 0x280, the whole range. Ordered by time and then size, A,
  // B, C and D fill it in that order, and at step 2 the holes are 0x100 and 0x80 bytes. Together
  // they equal E's 0x180, but they are not adjacent.
  GraphBuilder b(1);
  const std::uint32_t a = b.shard(0, 0x100);
  const std::uint32_t bb = b.shard(0, 0xC0);
  const std::uint32_t c = b.shard(0, 0x80);
  const std::uint32_t d = b.shard(0, 0x40);
  const std::uint32_t e = b.shard(0, 0x180);
  b.add(b.kernel(0, {a, bb, c}, d));
  b.add(b.kernel(0, {e}, e));
  b.output({bb, d});
  Placed placed;
  const auto events = events_of("off,zur_codegen::place=debug", [&] { placed = place(b.lower(), {{0x60000, 0x60280}}); });
  ASSERT_TRUE(placed.has_value()) << zur_common::debug_string(placed.error());
  // The retry starts with the largest request. E takes 0x60000 to 0x60180, A and C share that
  // space because they end at step 1, and B and D follow behind it.
  EXPECT_EQ(placed->addresses, (AddressMap{{id(a), 0x60000}, {id(bb), 0x60180}, {id(c), 0x60100}, {id(d), 0x60240},
                                          {id(e), 0x60000}}));
  EXPECT_EQ(placed->free_ranges, Ranges{});
  ASSERT_EQ(events.size(), 2u);
  // The text is in decimal: 393216 is 0x60000, 384 is 0x180, and the last step 4294967295 marks
  // the outputs that live to the end.
  EXPECT_EQ(events[0],
            "DEBUG zur_codegen::place: tile allocation does not fit tile=0 class=Zur21Standard bytes=384 "
            "alignment=8 first=2 last=2 free=[(393216, 393472), (393664, 393792)] active=[ActiveAllocation { "
            "last: 4294967295, start: 393472, bytes: 192 }, ActiveAllocation { last: 4294967295, start: 393792, "
            "bytes: 64 }] tensor_type=" +
                zur_common::debug_string(b.graph().values[e].tensor_type));
  EXPECT_EQ(events[1], "DEBUG zur_codegen::place: recovered fragmented tile with size-ordered placement tile=0");

  // With 0x240 bytes no order can help, since step 1 alone needs 0x280. Both passes run out at D,
  // and the error returned is again for its 0x40 bytes.
  Placed failed;
  const auto failures = events_of("off,zur_codegen::place=debug", [&] { failed = place(b.lower(), {{0x60000, 0x60240}}); });
  EXPECT_EQ(failed, std::unexpected(PlacementError::out_of_memory(0, STANDARD, 0x40)));
  ASSERT_EQ(failures.size(), 2u) << "one event per pass";
  EXPECT_NE(failures[1].find("tile allocation does not fit tile=0 class=Zur21Standard bytes=64 "), std::string::npos)
      << failures[1];
}

// Each key of the two request orders, on small tiles whose addresses differ
// when that key is reversed or left out. Ties otherwise fall back to the
// lower root, so each case creates first the shard its key must put second.
TEST(PlaceArena, EveryKeyOfBothRequestOrdersDecidesTheAddresses) {
  struct Case {
    const char* name;
    Ranges usable;
    // Keeps a case from passing through the wrong order: an address is evidence for a key only if
    // the intended pass produced it.
    bool retried;  // placed by the size-ordered retry
    // Builds the tile; returns the addresses it must get.
    std::function<AddressMap(GraphBuilder&)> build;
  };
  const std::vector<Case> cases = {
      {"time order: interleaved before standard at the same first step",
       {{0x80000, 0x90000}},
       false,
       [](GraphBuilder& b) {
         // Only high memory is usable, so the two classes compete for 0x80000. Were the standard
         // shard first, it would take that address.
         const std::uint32_t standard = b.shard(0, 0x100);
         const std::uint32_t interleaved = b.shard(0, 0x100, INTERLEAVED);
         b.add(b.kernel(0, {standard}, interleaved));
         return AddressMap{{id(standard), 0x80100}, {id(interleaved), 0x80000}};
       }},
      {"time order: larger alignment before more bytes at the same first step",
       {{0x60000, 0x70000}},
       false,
       [](GraphBuilder& b) {
         // Both are inputs and so start at step 0. By bytes alone, larger would take 0x60000 and
         // push aligned to 0x60100.
         const std::uint32_t larger = b.shard(0, 0x80);
         const std::uint32_t aligned = b.shard(0, 0x40);
         b.input({larger});
         b.input({aligned});
         b.add(b.kernel(0, {aligned}, aligned, Access{0x100}));
         b.add(b.kernel(0, {larger}, larger));
         return AddressMap{{id(larger), 0x60040}, {id(aligned), 0x60000}};
       }},
      // The output of step 1 leaves no 0x100-aligned room for step 2's
      // storage; placed first, that storage lets the output follow it.
      {"retry order: alignment before bytes",
       {{0x60000, 0x60200}},
       true,
       [](GraphBuilder& b) {
         // Placed first, larger ends at 0x60140, and the next multiple of 0x100 is 0x60200, the
         // end of the range. In the retry, aligned goes to 0x60000 and larger fits from 0x60040 to
         // 0x60180.
         const std::uint32_t larger = b.shard(0, 0x140);
         const std::uint32_t aligned = b.shard(0, 0x40);
         b.add(b.kernel(0, {larger}, larger));
         b.add(b.kernel(0, {aligned}, aligned, Access{0x100}));
         b.output({larger});
         return AddressMap{{id(larger), 0x60040}, {id(aligned), 0x60000}};
       }},
      // Step 1 reads P and Q and writes V; step 2 reads L and V and writes U;
      // Q and U are outputs. Releasing P at step 2 leaves L (0x100 bytes) two
      // holes of 0x80 and 0xC0, so the retry places L, P, then the three
      // requests of 0x40 bytes by lifetime, longest first: Q (1..end),
      // U (2..end), V (1..2), although V starts first and Q was created first.
      {"retry order: longer lifetime before earlier first step",
       {{0x60000, 0x601C0}},
       true,
       [](GraphBuilder& b) {
         // L and P share 0x60000 because P ends at step 1 and L starts at step 2. Behind L, the
         // three small requests take 0x60100, 0x60140 and 0x60180, so their order can be read from
         // their addresses.
         const std::uint32_t q = b.shard(0, 0x40);
         const std::uint32_t v = b.shard(0, 0x40);
         const std::uint32_t u = b.shard(0, 0x40);
         const std::uint32_t p = b.shard(0, 0x80);
         const std::uint32_t l = b.shard(0, 0x100);
         b.add(b.kernel(0, {p, q}, v));
         b.add(b.kernel(0, {l, v}, u));
         b.output({q, u});
         return AddressMap{{id(q), 0x60100}, {id(v), 0x60180}, {id(u), 0x60140}, {id(p), 0x60000}, {id(l), 0x60000}};
       }},
  };
  for (const Case& c : cases) {
    GraphBuilder b(1);
    const AddressMap expected = c.build(b);
    Placed placed;
    const auto events = events_of("off,zur_codegen::place=debug", [&] { placed = place(b.lower(), c.usable); });
    if (!placed) {
      // Reports the case and goes on, so one failure does not hide the remaining cases.
      ADD_FAILURE() << c.name << ": " << zur_common::debug_string(placed.error());
      continue;
    }
    EXPECT_EQ(placed->addresses, expected) << c.name;
    // Counts only the recovery message, because a retried case also logs the first pass that did
    // not fit.
    const bool recovered =
        std::ranges::count(events, "DEBUG zur_codegen::place: recovered fragmented tile with size-ordered placement "
                                   "tile=0") == 1;
    EXPECT_EQ(recovered, c.retried) << c.name;
  }
}

TEST(PlaceArena, FreeRangesNeverIncludeTheAperture) {
  GraphBuilder b(1);
  const std::uint32_t x = b.shard(0, 0x100);
  const std::uint32_t y = b.shard(0, 0x100);
  // The two shards overlap in time, so they need separate addresses, and neither is an input or
  // output, so both qualify for the aperture.
  b.add(b.kernel(0, {x}, x));
  b.add(b.kernel(0, {x}, y));
  b.add(b.kernel(0, {y}, y));
  b.add(b.kernel(0, {y}, x));
  const Ranges usable = {{0x50000, 0x58000}, {0x586E0, 0x60000}, {0x60000, 0x70000}};

  const Placed placed = place(b.lower(), usable);
  ASSERT_TRUE(placed.has_value());
  EXPECT_EQ(placed->addresses, (AddressMap{{id(x), 0x50000}, {id(y), 0x50100}})) << "live from step 1 to 4";
  // The unused rest of the aperture, from 0x50200, is left out of the result. The other two ranges
  // touch at 0x60000 and still stay separate.
  EXPECT_EQ(placed->free_ranges, (Ranges{{0x586E0, 0x60000}, {0x60000, 0x70000}}));

  // With load-time initialization the aperture is closed to this storage as well. The same program
  // moves to 0x586E0, and the free space starts after its 0x200 bytes.
  auto load_time = b.lower();
  load_time.load_time_initialization = true;
  const Placed without_aperture = place(load_time, usable);
  ASSERT_TRUE(without_aperture.has_value());
  EXPECT_EQ(without_aperture->addresses, (AddressMap{{id(x), 0x586E0}, {id(y), 0x587E0}}));
  EXPECT_EQ(without_aperture->free_ranges, (Ranges{{0x588E0, 0x60000}, {0x60000, 0x70000}}));

  // A tile with nothing to place reports the same ranges, so the aperture is removed even when no
  // request ran.
  GraphBuilder empty(1);
  const Placed nothing = place(empty.lower(), usable);
  ASSERT_TRUE(nothing.has_value());
  EXPECT_EQ(nothing->addresses, AddressMap{});
  EXPECT_EQ(nothing->free_ranges, (Ranges{{0x586E0, 0x60000}, {0x60000, 0x70000}}));
}

TEST(PlaceArena, PerTileErrors) {
  GraphBuilder twice(1);
  const std::uint32_t block = twice.shard(0, 16);
  const std::uint32_t argument = twice.shard(0, 16);
  lg::BlockRepeatBinding binding;
  // The argument shares the storage of the first block and is also listed as the second block, 16
  // bytes further on. One alias group would need two offsets at once.
  binding.iterated = {lg::RepeatIterated{{id(block), id(argument)}, id(argument), 16, 0}};
  twice.add(twice.repeat({binding}, {}));
  EXPECT_EQ(place(twice.lower(), {{0x60000, 0x70000}}), std::unexpected(PlacementError::iterated_overlap()));

  GraphBuilder fine(1);
  fine.shard(0, 16);
  // Tile numbers must fit 16 bits: 65535 is the last one accepted, and 65536 ends in the overflow
  // error before it could wrap to tile 0.
  EXPECT_EQ(place(fine.lower(), {{0x60000, 0x70000}}, 65536), std::unexpected(PlacementError::overflow()));
  EXPECT_TRUE(place(fine.lower(), {{0x60000, 0x70000}}, 65535).has_value());
}

}  // namespace

}  // namespace place_arena_test
