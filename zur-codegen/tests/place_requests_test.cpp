// The storage requests of one tile: iterated repeat inputs with their stride,
// alignment and bank stride, ordinary groups with their minimum alignment,
// the order of the list and the groups that get no request.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <vector>

#include "zur-codegen/place/allocation_requests.hpp"
#include "zur-codegen/place/analyze_allocations.hpp"
#include "zur-codegen/place/tile_share.hpp"
#include "zur-codegen/tests/place_test_support.hpp"
#include "zur-common/debug.hpp"

namespace place_requests_test {

namespace {

using namespace place_test;
using zur_codegen::place::AllocationRequest;
using zur_codegen::place::PlacementError;
using zur_codegen::place::ShardIndex;

using Requests = std::expected<std::vector<AllocationRequest>, PlacementError>;

// The requests of `tile`, built as the per-tile step builds them.
Requests requests_of(const GraphBuilder& builder, std::uint16_t tile = 0) {
  const auto program = builder.lower();
  const auto analysis = zur_codegen::place::analyze_allocations(program);
  // A non-fatal EXPECT and a plain return do the work of an ASSERT, because gtest's fatal
  // assertions cannot be used in a function that returns a value. Failures of the analysis and of
  // the request step reach the caller through the same error type.
  EXPECT_TRUE(analysis.has_value());
  if (!analysis) return std::unexpected(analysis.error());
  const auto shares = zur_codegen::place::split_by_tile(*program.graph, *analysis);
  // Blocks are mapped to the roots of their groups, so a block that aliases another shard is still
  // recognised. Shards 3 and 4 of the mixed test below show the effect: they appear in the
  // iterated request and get no ordinary one.
  std::set<ShardIndex> iterated_roots;
  for (const auto* group : shares[tile].iterated) {
    for (const auto block : group->blocks) iterated_roots.insert(analysis->roots[block.index]);
  }
  return zur_codegen::place::allocation_requests(program, shares[tile].iterated, iterated_roots,
                                                 shares[tile].alias_groups, *analysis);
}

// One row of the table below. A zero stride or alignment asks for nothing. Either `expected` or
// `error` must be set, because the loop looks at `error` first and then dereferences `expected`
// without a check.
struct IteratedCase {
  const char* name;
  std::uint32_t block_bytes;
  // Applies to the blocks and the argument; the output shard stays in standard memory.
  MemoryClass memory_class;
  std::uint32_t group_stride;
  std::uint32_t group_alignment;
  std::uint32_t requirement_alignment;  // of the body's access to the argument
  bool conflicting;                     // the blocks must not share a memory element
  std::optional<AllocationRequest> expected;
  std::optional<PlacementError> error;
};

// Three blocks of one iterated input on tile 0; the argument is as large as a block.
Requests iterated_requests(const IteratedCase& c) {
  // Shard numbers follow creation order: blocks 0 to 2, argument 3, output 4. The expected members
  // name the blocks by these numbers, so a shard created ahead of them would shift them.
  GraphBuilder b(1);
  std::vector<lg::BlockValueId> blocks;
  for (int k = 0; k < 3; ++k) blocks.push_back(id(b.shard(0, c.block_bytes, c.memory_class)));
  const std::uint32_t argument = b.shard(0, c.block_bytes, c.memory_class);
  const std::uint32_t out = b.shard(0, 4);
  // One distinct-elements group names all three blocks, so each pair of them conflicts. The access
  // {0, 0} adds no alignment or tail, which leaves the conflicts and one more step as the only
  // differences from the other rows.
  if (c.conflicting) {
    b.add(b.kernel(0, {blocks[0].index, blocks[1].index, blocks[2].index}, out, {0, 0},
                   {{input_operand(0), input_operand(1), input_operand(2)}}));
  }
  lg::BlockRepeatBinding binding;
  binding.iterated = {lg::RepeatIterated{blocks, id(argument), c.group_stride, c.group_alignment}};
  // The body reads the argument and not the blocks, so an alignment asked here reaches the blocks
  // only through the binding.
  b.add(b.repeat({binding}, {b.kernel(0, {argument}, out, {c.requirement_alignment, 0})}));
  return requests_of(b);
}

// The blocks are read by a kernel at step 1 and bound by the repeat at steps 2 to 4.
AllocationRequest striped(std::uint32_t alignment, std::uint32_t stride, MemoryClass memory_class) {
  // The fields are positional: members with their offsets, conflicts, bank stride, first and last
  // step, bytes, alignment, memory class. The conflict list is empty although the blocks conflict,
  // because conflicts inside a request show up as its bank stride.
  return AllocationRequest{{{0, 0}, {1, stride}, {2, 2 * stride}}, {}, 0x10000, 1, 4, 3 * stride, alignment,
                           memory_class};
}

TEST(PlaceRequests, IteratedInputs) {
  // In these rows the stride is the larger of block size and group stride, rounded up to the
  // alignment, and the request spans three full strides: 100 bytes at alignment 32 give 128 and
  // 384. Conflicting blocks of 0x9000 bytes are 0xC000 apart at alignment 0x4000 in standard
  // memory, and 0x10000 apart at 0x8000 in interleaved memory. In the last row 3 * 0x60000000 is
  // 0x120000000, which does not fit in 32 bits.
  const std::vector<IteratedCase> cases = {
      {"packed", 100, STANDARD, 0, 0, 0, false,
       AllocationRequest{{{0, 0}, {1, 100}, {2, 200}}, {}, std::nullopt, 1, 3, 300, 1, STANDARD}, std::nullopt},
      {"group stride", 100, STANDARD, 256, 0, 0, false,
       AllocationRequest{{{0, 0}, {1, 256}, {2, 512}}, {}, std::nullopt, 1, 3, 768, 1, STANDARD}, std::nullopt},
      {"requirement alignment", 100, STANDARD, 0, 0, 64, false,
       AllocationRequest{{{0, 0}, {1, 128}, {2, 256}}, {}, std::nullopt, 1, 3, 384, 64, STANDARD}, std::nullopt},
      {"group alignment", 100, STANDARD, 0, 32, 0, false,
       AllocationRequest{{{0, 0}, {1, 128}, {2, 256}}, {}, std::nullopt, 1, 3, 384, 32, STANDARD}, std::nullopt},
      {"conflicting standard blocks", 0x9000, STANDARD, 0, 0, 0, true, striped(0x4000, 0xC000, STANDARD),
       std::nullopt},
      {"conflicting interleaved blocks", 0x9000, INTERLEAVED, 0, 0, 0, true, striped(0x8000, 0x10000, INTERLEAVED),
       std::nullopt},
      {"group alignment not a power of two", 100, STANDARD, 0, 12, 0, false, std::nullopt,
       PlacementError::overflow()},
      {"stride times blocks past 32 bits", 100, STANDARD, 0x60000000, 0, 0, false, std::nullopt,
       PlacementError::overflow()},
  };
  for (const IteratedCase& c : cases) {
    const Requests requests = iterated_requests(c);
    if (c.error) {
      ASSERT_FALSE(requests.has_value()) << c.name;
      EXPECT_EQ(requests.error(), *c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(requests.has_value()) << c.name << ": " << zur_common::debug_string(requests.error());
    ASSERT_FALSE(requests->empty()) << c.name;
    // Iterated requests lead the list, so the front one is under test and the ordinary ones behind
    // it are ignored. Comparing the printed forms shows both requests in full on a mismatch.
    EXPECT_EQ(zur_common::debug_string(requests->front()), zur_common::debug_string(*c.expected)) << c.name;
  }
}

TEST(PlaceRequests, OrdinaryAlignmentIsAtLeastFour) {
  // The first element spells out std::pair because the element type cannot be deduced from the
  // bare braces that follow.
  for (const auto& [asked, expected] : {std::pair{0u, 4u}, {2u, 4u}, {4u, 4u}, {16u, 16u}}) {
    GraphBuilder b(1);
    const std::uint32_t in = b.shard(0, 10);
    // One shard is both input and output, so a single group, and with it a single request, is
    // expected.
    b.add(b.kernel(0, {in}, in, {asked, 6}));
    const Requests requests = requests_of(b);
    ASSERT_TRUE(requests.has_value());
    ASSERT_EQ(requests->size(), 1u);
    EXPECT_EQ(requests->front().alignment, expected) << asked;
    EXPECT_EQ(requests->front().bytes, 16u) << "ten bytes and a six-byte tail";
  }
}

// Tile 0: an iterated input whose blocks conflict with shard 9, an ordinary
// group with an alias, an untouched unmaterialised group, a block that is a
// root of its own (touched) group, and shards of tile 1.
TEST(PlaceRequests, IteratedRequestsFirstThenGroupsByRoot) {
  GraphBuilder b(2);
  const std::uint32_t remote = b.shard(1, 8);                                                   // 0
  const std::uint32_t late = b.shard(0, 24);                                                    // 1
  const std::uint32_t ghost = b.shard(0, 8, STANDARD, {lg::ShardDefinition::Unmaterialized{}});  // 2
  const std::uint32_t block0 = b.shard(0, 40);                                                  // 3
  const std::uint32_t block1 = b.shard(0, 40);                                                  // 4
  const std::uint32_t argument = b.shard(0, 40);                                                // 5
  const std::uint32_t group = b.shard(0, 12);                                                   // 6
  const std::uint32_t group_alias = b.alias(group, true);                                       // 7
  b.shard(0, 8);                                                                                // 8 (unused)
  const std::uint32_t other = b.shard(0, 8);                                                    // 9
  // Each kernel sets one block apart from shard 9 and no group names both blocks. That is why 9
  // appears twice in the iterated request's conflicts and why no bank stride is expected.
  b.add(b.kernel(0, {block0}, other, {8, 0}, {{input_operand(0), OUTPUT}}));
  b.add(b.kernel(0, {block1}, other, {8, 0}, {{input_operand(0), OUTPUT}}));
  lg::BlockRepeatBinding binding;
  binding.iterated = {lg::RepeatIterated{{id(block0), id(block1)}, id(argument), 0, 0}};
  b.add(b.repeat({binding}, {b.kernel(0, {argument}, group_alias, {8, 0})}));
  b.add(b.kernel(0, {late}, late, {8, 0}));
  // Shard 0 is used by a kernel, so its absence from the list comes from its tile and not from
  // lack of use.
  b.add(b.kernel(1, {remote}, remote, {8, 0}));
  const Requests requests = requests_of(b);
  ASSERT_TRUE(requests.has_value());
  std::vector<std::vector<std::pair<ShardIndex, std::uint32_t>>> members;
  for (const AllocationRequest& request : *requests) members.push_back(request.members);
  // The ordinary groups follow in the order of their roots 1, 6, 8 and 9; the group of root 6 is
  // listed through its alias 7, which the repeat body writes. Argument 5, ghost 2 and shard 0 of
  // tile 1 have no entry.
  EXPECT_EQ(members, (std::vector<std::vector<std::pair<ShardIndex, std::uint32_t>>>{
                         {{3, 0}, {4, 40}}, {{1, 0}}, {{7, 0}}, {{8, 0}}, {{9, 0}}}));
  const AllocationRequest& iterated = requests->front();
  EXPECT_EQ(iterated.conflicts, (std::vector<ShardIndex>{9, 9})) << "each member's conflicts, repeats kept";
  EXPECT_EQ(iterated.bank_stride, std::nullopt) << "the blocks do not conflict with each other";
  EXPECT_EQ(iterated.alignment, 8u);
  // The two kernels run at steps 1 and 2 and the repeat covers 3 to 5, so the blocks are live from
  // the first kernel to the end of the repeat.
  EXPECT_EQ(std::pair(iterated.first, iterated.last), std::pair(1u, 5u));
  // The kernel asks for alignment 8, yet the size stays 12: bytes are not rounded up to the
  // alignment.
  EXPECT_EQ(requests->at(2).bytes, 12u) << "the group's largest member";
  EXPECT_EQ(requests->at(4).conflicts, (std::vector<ShardIndex>{3, 4}));
  EXPECT_EQ(std::pair(requests->at(3).first, requests->at(3).last), std::pair(0u, 0u)) << "unused, yet placed";
  (void)ghost;
}

TEST(PlaceRequests, AnUntouchedIteratedInputIsStillRequested) {
  GraphBuilder b(1);
  const std::uint32_t block = b.shard(0, 8, STANDARD, {lg::ShardDefinition::Unmaterialized{}});
  const std::uint32_t argument = b.shard(0, 8, STANDARD, {lg::ShardDefinition::Unmaterialized{}});
  const auto program = b.lower();
  auto analysis = zur_codegen::place::analyze_allocations(program);
  ASSERT_TRUE(analysis.has_value());
  // The group is added by hand because the program has no operations that could bind the block.
  // This must happen before the split, which builds the shares from the analysis.
  analysis->iterated.push_back(zur_codegen::place::IteratedGroup{{id(block)}, 0, 0, 0});
  const auto shares = zur_codegen::place::split_by_tile(*program.graph, *analysis);
  // The block aliases nothing, so it is its own root and can be passed directly as the set of
  // iterated roots.
  const auto requests = zur_codegen::place::allocation_requests(program, shares[0].iterated, {block},
                                                                shares[0].alias_groups, *analysis);
  ASSERT_TRUE(requests.has_value());
  ASSERT_EQ(requests->size(), 1u) << "the untouched argument group gets none";
  EXPECT_EQ(std::pair(requests->front().first, requests->front().last), std::pair(0u, 0u));
  (void)argument;
}

}  // namespace

}  // namespace place_requests_test
