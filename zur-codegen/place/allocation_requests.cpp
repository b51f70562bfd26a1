/*
 * Turns the analysis of one tile into the list of ranges its placement must find. Iterated repeat
 * inputs come first, each folding several alias groups into one request with its blocks at a
 * common stride; the remaining touched groups follow, one request each. Both paths size a group
 * through `storage_of`, so tail bytes are counted the same way, and both take the memory class
 * from a first shard, which relies on the analysis having rejected groups of mixed class. The
 * first error abandons the whole list.
 */
#include "zur-codegen/place/allocation_requests.hpp"

#include <algorithm>
#include <bit>
#include <optional>

#include "zur-codegen/place/allocation_bytes.hpp"
#include "zur-common/checked.hpp"
#include "zur-common/error.hpp"

namespace zur_codegen::place {
namespace {

constexpr std::uint32_t BANK_STRIDE_UNIT = 0x8000;
constexpr std::uint32_t ORDINARY_MINIMUM_ALIGNMENT = 4;

// `value` rounded up to a multiple of `unit` (nonzero); none past 32 bits.
std::optional<std::uint32_t> round_up(std::uint32_t value, std::uint32_t unit) {
  const std::uint32_t remainder = value % unit;
  if (remainder == 0) return value;
  // Cannot wrap silently: 100 rounded to 64 has remainder 36 and gives 100 + 28 = 128, while a
  // value near 2^32 yields none.
  return zur_common::checked_add(value, unit - remainder);
}

const TileGroup& group_of(const TileAliasGroups& groups, ShardIndex root) {
  const TileGroup* group = find_group(groups, root);
  ZUR_ASSERT(group != nullptr, "alias root missing from its tile's groups");
  return *group;
}

mid::layout::MemoryClass memory_class_of(const low::graph::TileGraph& graph, ShardIndex shard) {
  return graph.values[shard].tensor_type.format.layout.memory_class;
}

// The storage a root's whole group needs, its tail included.
std::expected<std::uint32_t, PlacementError> storage_of(const low::LowProgram& program, const TileGroup& group) {
  return allocation_bytes(program, group.members, group.requirement->access_tail_bytes);
}

std::expected<AllocationRequest, PlacementError> iterated_request(const low::LowProgram& program,
                                                                  const IteratedGroup& iterated,
                                                                  const TileAliasGroups& groups,
                                                                  const AllocationAnalysis& analysis) {
  const low::graph::TileGraph& graph = *program.graph;
  std::vector<const TileGroup*> members;
  for (const low::graph::BlockValueId block : iterated.blocks) {
    members.push_back(&group_of(groups, analysis.roots.at(block.index)));
  }
  std::set<ShardIndex> member_roots;
  for (const TileGroup* member : members) member_roots.insert(member->root);
  const auto conflicts_with_member = [&](const TileGroup* member) {
    return member->conflicts != nullptr &&
           std::ranges::any_of(*member->conflicts, [&](ShardIndex r) { return member_roots.contains(r); });
  };
  // Striped means that at least one block's group conflicts with another block's group of this
  // same input, so the blocks may not share a memory element.
  const bool striped = std::ranges::any_of(members, conflicts_with_member);

  AllocationRequest request;
  // Taking the front block is valid because `collect_run` refuses an iterated input without blocks
  // before it records the group.
  request.memory_class = memory_class_of(graph, iterated.blocks.front().index);
  std::uint32_t alignment = iterated.alignment;
  std::uint32_t size = iterated.stride;
  for (const TileGroup* member : members) {
    std::uint32_t own = member->requirement->alignment;
    // Raising the alignment to the element size also makes the stride a multiple of it, so two
    // neighbouring blocks never end up in one element.
    if (striped) own = std::max(own, bank_size(memory_class_of(graph, member->members.front())));
    alignment = std::max(alignment, own);
    const auto storage = storage_of(program, *member);
    if (!storage) return std::unexpected(storage.error());
    size = std::max(size, *storage);
  }
  // Zero becomes 1 first, since `round_up` divides by the alignment; a value such as 12 is then
  // refused because the arena aligns by masking bits.
  alignment = std::max(alignment, std::uint32_t{1});
  if (!std::has_single_bit(alignment)) return std::unexpected(PlacementError::overflow());
  // With size 100, alignment 64 and three blocks, the stride is 128, the request takes 384 bytes
  // and the members sit at 0, 128 and 256. The product k * stride cannot overflow because the
  // larger stride * count has been checked.
  const auto stride = round_up(size, alignment);
  const auto count = zur_common::checked_cast<std::uint32_t>(members.size());
  if (!stride || !count) return std::unexpected(PlacementError::overflow());
  const auto bytes = zur_common::checked_mul(*stride, *count);
  if (!bytes) return std::unexpected(PlacementError::overflow());
  request.alignment = alignment;
  request.bytes = *bytes;
  for (std::uint32_t k = 0; k < *count; ++k) request.members.emplace_back(members[k]->root, k * *stride);

  // One range holds all blocks, so it must live from the earliest to the latest use of any of
  // them. Untouched members are skipped, as their default bounds would otherwise stretch the hull;
  // if none is touched the request is live at step 0 alone.
  std::optional<Lifetime> hull;
  for (const TileGroup* member : members) {
    if (!member->lifetime->touched) continue;
    if (!hull) hull = Lifetime{};
    hull->touch(member->lifetime->first);
    hull->touch(member->lifetime->last);
  }
  request.first = hull ? hull->first : 0;
  request.last = hull ? hull->last : 0;

  if (striped) {
    // A stride of 0x4000 becomes a bank stride of 0x8000. It is kept apart from `bytes`, which
    // still describes the tighter packing.
    const auto bank_stride = round_up(*stride, BANK_STRIDE_UNIT);
    if (!bank_stride) return std::unexpected(PlacementError::overflow());
    request.bank_stride = *bank_stride;
  }
  // Conflicts among the members are left out because the striping above deals with them; only
  // roots outside the request remain. Two members may name the same outside root, hence the
  // possible duplicates.
  for (const TileGroup* member : members) {
    if (member->conflicts == nullptr) continue;
    for (const ShardIndex other : *member->conflicts) {
      if (!member_roots.contains(other)) request.conflicts.push_back(other);
    }
  }
  return request;
}

AllocationRequest ordinary_request(const low::graph::TileGraph& graph, const TileGroup& group, std::uint32_t bytes) {
  AllocationRequest request;
  request.members = {{group.root, 0}};
  if (group.conflicts != nullptr) request.conflicts.assign(group.conflicts->begin(), group.conflicts->end());
  request.first = group.lifetime->first;
  request.last = group.lifetime->last;
  request.bytes = bytes;
  // No power-of-two check is made here; `Arena::allocate` finds no fit for an alignment that is
  // not one.
  request.alignment = std::max(group.requirement->alignment, ORDINARY_MINIMUM_ALIGNMENT);
  request.memory_class = memory_class_of(graph, group.members.front());
  return request;
}

}  // namespace

std::expected<std::vector<AllocationRequest>, PlacementError> allocation_requests(
    const low::LowProgram& program, std::span<const IteratedGroup* const> iterated,
    const std::set<ShardIndex>& iterated_roots, const TileAliasGroups& alias_groups,
    const AllocationAnalysis& analysis) {
  std::vector<AllocationRequest> requests;
  for (const IteratedGroup* group : iterated) {
    auto request = iterated_request(program, *group, alias_groups, analysis);
    if (!request) return std::unexpected(request.error());
    requests.push_back(std::move(*request));
  }
  for (const TileGroup& group : alias_groups) {
    // These roots already have a place inside an iterated request, and a second request would give
    // the same storage two addresses. Both skips come before sizing, so a group that needs no
    // request cannot fail the tile.
    if (iterated_roots.contains(group.root)) continue;
    if (!group.lifetime->touched) continue;
    const auto bytes = storage_of(program, group);
    if (!bytes) return std::unexpected(bytes.error());
    requests.push_back(ordinary_request(*program.graph, group, *bytes));
  }
  return requests;
}

}  // namespace zur_codegen::place
