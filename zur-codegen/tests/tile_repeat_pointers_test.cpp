/*
 * Checks how the placed input blocks of a repeated run become one start-and-step pointer per
 * binding, and which patches a repeated body may carry. run_of builds the run and fills the
 * placement map in one go, so both use the same block ids. In the expected values pointer n serves
 * binding n, and that binding's argument maps to offset 0 from it. Refusals are compared by exact
 * message, and since several causes share a message, the case name tells them apart.
 */
#include "zur-codegen/tile/repeat_pointers.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "zur-codegen/tile/repeat_body_patches.hpp"
#include "zur-common/debug.hpp"

namespace {

namespace lg = zur_codegen::low::graph;
using zur_codegen::tile::ExchangePatch;
using zur_codegen::tile::ExchangeStep;
using zur_codegen::tile::TileAddress;
using zur_codegen::tile::TileStep;
using zur_codegen::tile::RepeatPointers;
using Placed = std::map<lg::BlockValueId, std::uint32_t>;

// Binding b reads blocks 10b, 10b + 1, ... with body shard 10b + 9, placed
// at the given addresses (none: unplaced); `stride` is the binding's own.
zur_codegen::low::RepeatRun run_of(const std::vector<std::vector<std::optional<std::uint32_t>>>& bindings,
                                   Placed& placed, std::uint32_t stride = 0) {
  zur_codegen::low::RepeatRun run;
  for (std::uint32_t b = 0; b < bindings.size(); ++b) {
    lg::RepeatIterated binding;
    binding.argument = lg::BlockValueId{10 * b + 9};
    binding.stride = stride;
    for (std::uint32_t k = 0; k < bindings[b].size(); ++k) {
      const lg::BlockValueId block{10 * b + k};
      binding.blocks.push_back(block);
      // An absent address leaves no map entry, which is how a test expresses an unplaced block.
      // Ids stay distinct only up to nine blocks per binding, since a tenth would take the
      // argument's id 10b + 9.
      if (bindings[b][k]) placed[block] = *bindings[b][k];
    }
    run.iterated.push_back(std::move(binding));
  }
  return run;
}

TEST(RepeatPointers, EvenlySpacedBlocksGiveOnePointerPerBinding) {
  Placed placed;
  // The first binding steps by 0x100, the spacing of its blocks, although its own stride is 0x40.
  const auto run = run_of({{0x60000, 0x60100, 0x60200}, {0x70000}}, placed, 0x40);
  const auto pointers = zur_codegen::tile::repeat_pointers(run, placed);
  ASSERT_TRUE(pointers) << pointers.error().message();
  // A single block steps by the binding's own stride.
  EXPECT_EQ(*pointers, (RepeatPointers{{{0x60000, 0x100}, {0x70000, 0x40}},
                                       {{lg::BlockValueId{9}, TileAddress::relative(0, 0)},
                                        {lg::BlockValueId{19}, TileAddress::relative(1, 0)}}}));
  // No bindings, no pointers.
  EXPECT_EQ(zur_codegen::tile::repeat_pointers(zur_codegen::low::RepeatRun{}, placed), RepeatPointers{});
}

TEST(RepeatPointers, BlocksThePointerCannotReach) {
  constexpr const char* kInvalid = "repeat iterated input has no placed first block";
  constexpr const char* kOverflow = "tile-program address arithmetic overflowed";
  struct Case {
    const char* name;
    std::vector<std::optional<std::uint32_t>> blocks;
    std::uint32_t stride;
    const char* message;
  };
  // In the first case two blocks set a step of 0x100, so the third is expected at 0x60200 and
  // 0x60300 is refused. Steps of 2 and 6 fail as they are not multiples of 4. In the last case the
  // step is 0x80 and 0xFFFFFF00 + 2 * 0x80 is 0x100000000, so the overflow is reported instead of
  // the uneven spacing.
  const Case cases[] = {
      {"a gap before the third block", {0x60000, 0x60100, 0x60300}, 0, kInvalid},
      {"no blocks", {}, 4, kInvalid},
      {"an unplaced first block", {std::nullopt, 0x60100}, 0, kInvalid},
      {"an unplaced second block", {0x60000, std::nullopt}, 0, kInvalid},
      {"an unplaced third block", {0x60000, 0x60100, std::nullopt}, 0, kInvalid},
      {"a second block below the first", {0x60100, 0x60000}, 0, kInvalid},
      {"a stride of 2 bytes", {0x60000, 0x60002, 0x60004}, 0, kInvalid},
      {"a single block with an unaligned stride", {0x60000}, 6, kInvalid},
      {"a third block past 32 bits", {0xFFFFFF00, 0xFFFFFF80, 0xFFFFFF00}, 0, kOverflow},
  };
  for (const Case& c : cases) {
    Placed placed;
    const auto pointers = zur_codegen::tile::repeat_pointers(run_of({c.blocks}, placed, c.stride), placed);
    ASSERT_FALSE(pointers) << c.name;
    EXPECT_EQ(pointers.error().message(), c.message) << c.name;
  }
}

TEST(RepeatPointers, PointerNumbersStopAt65536) {
  Placed placed;
  // These bindings take pointer numbers 0 to 65535; one more would need 65536, and the whole run
  // is refused. The inner braces make a list of one address, not 0x60000 empty entries.
  const std::vector<std::vector<std::optional<std::uint32_t>>> bindings(0x10000, {0x60000});
  const auto fits = zur_codegen::tile::repeat_pointers(run_of(bindings, placed, 4), placed);
  ASSERT_TRUE(fits) << fits.error().message();
  EXPECT_EQ(fits->pointers.size(), 0x10000u);

  auto one_more = bindings;
  one_more.push_back({0x60000});
  const auto refused = zur_codegen::tile::repeat_pointers(run_of(one_more, placed, 4), placed);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "tile-program address arithmetic overflowed");
}

TEST(RepeatBodyPatches, TablesHoldOneAlignedWordPerIteration) {
  // The patch under test sits second in the second step, behind a checkpoint and a fixed
  // arithmetic patch, so the check has to look past both to find it.
  const auto body = [](ExchangePatch patch) {
    ExchangeStep exchange;
    exchange.patches = {ExchangePatch{0, ExchangePatch::Arithmetic{4, 4}}, std::move(patch)};
    return std::vector<TileStep>{TileStep{zur_codegen::tile::CheckpointStep{1, 0}, std::nullopt, std::nullopt},
                                 TileStep{std::move(exchange), std::nullopt, std::nullopt}};
  };
  const auto table = [](std::vector<std::uint32_t> values, std::uint32_t address) {
    return ExchangePatch{1, ExchangePatch::Table{std::move(values), address}};
  };
  struct Case {
    const char* name;
    ExchangePatch patch;
    std::uint32_t count;
    bool fits;
  };
  // A table needs exactly one value per iteration and an address divisible by 4, which 0x5C014 is
  // and 0x5C016 and 0x5C015 are not. The address rule holds even for zero iterations, while an
  // arithmetic patch has no list whose length could disagree with the count.
  const Case cases[] = {
      {"a table per iteration", table({1, 2, 4}, 0x5C014), 3, true},
      {"a table one short", table({1, 2}, 0x5C014), 3, false},
      {"a table one long", table({1, 2, 4, 8}, 0x5C014), 3, false},
      {"an unaligned table", table({1, 2, 4}, 0x5C016), 3, false},
      {"computed words for any count", ExchangePatch{1, ExchangePatch::Arithmetic{0, 8}}, 5, true},
      {"no iterations, an empty table", table({}, 0x5C014), 0, true},
      {"no iterations, an empty unaligned table", table({}, 0x5C015), 0, false},
      {"no iterations, a table", table({1}, 0x5C014), 0, false},
  };
  for (const Case& c : cases) {
    const auto checked = zur_codegen::tile::check_repeat_body_patches(body(c.patch), c.count);
    EXPECT_EQ(checked.has_value(), c.fits) << c.name;
    if (!checked) {
      EXPECT_EQ(checked.error().message(), "repeat iterated input has no placed first block") << c.name;
    }
  }
}

}  // namespace
