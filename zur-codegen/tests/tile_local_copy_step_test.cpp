/*
 * Checks how a copy between two placed shards becomes a compute step with concrete addresses. One
 * copy is resolved against fixed placements, then with its destination bound to a repeat pointer,
 * then with an offset that overflows, and finally a misaligned copy is refused.
 */
#include "zur-codegen/tile/local_copy_step.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <vector>

#include "zur-common/debug.hpp"

namespace {

namespace lg = zur_codegen::low::graph;
using zur_codegen::tile::ComputeStep;
using zur_codegen::tile::TileAddress;
using zur_codegen::tile::local_copy_step;
using Copy = zur_codegen::low::copy::CopyOperation<lg::BlockValueId>;

// Shards 0..5, shard i on tile i.
std::vector<lg::BlockValue> shards_on_own_tiles() {
  // Giving every shard its own tile makes a tile number in an error message point to exactly one
  // shard.
  std::vector<lg::BlockValue> shards(6);
  for (std::uint16_t i = 0; i < shards.size(); ++i) {
    shards[i].id = lg::BlockValueId{i};
    shards[i].tile = i;
  }
  return shards;
}

TEST(LocalCopyStep, RepeatBoundShardsAreAddressedFromTheirPointer) {
  const auto shards = shards_on_own_tiles();
  const std::map<lg::BlockValueId, std::uint32_t> placed = {{lg::BlockValueId{4}, 0x60000},
                                                            {lg::BlockValueId{5}, 0x61000}};
  // Sixteen bytes at 8-aligned offsets are below the 48-byte block, so the step uses the word
  // routine with a count of 4.
  const Copy copy{lg::BlockValueId{4}, 0x10, lg::BlockValueId{5}, 0x20, 16, {}};

  const auto absolute = local_copy_step(copy, shards, placed, {}, 0);
  ASSERT_TRUE(absolute) << absolute.error().message();
  // Each address is the shard's placement plus the copy's offset: 0x60000 + 0x10 and 0x61000 +
  // 0x20.
  EXPECT_EQ(std::get<ComputeStep>(absolute->value),
            (ComputeStep{"static_copy_u32", {TileAddress::absolute(0x60010)}, {4}, TileAddress::absolute(0x61020)}));
  EXPECT_FALSE(absolute->start_sample || absolute->end_sample);

  // Shard 5 keeps its fixed placement as well, so this shows that the repeat binding takes
  // precedence.
  const zur_codegen::kernel::RepeatAddressMap repeat = {{lg::BlockValueId{5}, TileAddress::relative(2, 8)}};
  const auto relative = local_copy_step(copy, shards, placed, repeat, 0);
  ASSERT_TRUE(relative) << relative.error().message();
  // The pointer's own offset and the copy's add up, 8 + 0x20 = 0x28, while the unbound source
  // stays absolute.
  EXPECT_EQ(std::get<ComputeStep>(relative->value).output, TileAddress::relative(2, 0x28));
  EXPECT_EQ(std::get<ComputeStep>(relative->value).operands, std::vector{TileAddress::absolute(0x60010)});

  // Past 32 bits from the pointer: the kernel layer's address overflow.
  const zur_codegen::kernel::RepeatAddressMap far = {{lg::BlockValueId{5}, TileAddress::relative(0, 0xFFFFFFF0)}};
  const auto overflowed = local_copy_step(copy, shards, placed, far, 0);
  ASSERT_FALSE(overflowed);
  EXPECT_EQ(overflowed.error().message(), "placed kernel address overflowed");

  // A refused copy names the tile of its source shard.
  const Copy odd{lg::BlockValueId{4}, 1, lg::BlockValueId{5}, 0, 16, {}};
  const auto refused = local_copy_step(odd, shards, placed, {}, 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "tile 4 local copy BlockValueId(4)+1 -> BlockValueId(5)+0 has invalid addresses or byte count 16");
}

}  // namespace
