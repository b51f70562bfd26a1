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
  return zur_common::checked_add(value, unit - remainder);
}

template <class T>
const T& entry(const std::map<ShardIndex, T>& map, ShardIndex root) {
  const auto found = map.find(root);
  ZUR_ASSERT(found != map.end(), "alias root missing from the placement analysis");
  return found->second;
}

std::span<const ShardIndex> members_of(const TileAliasGroups& groups, ShardIndex root) {
  const auto found = groups.find(root);
  ZUR_ASSERT(found != groups.end(), "alias root missing from its tile's groups");
  return found->second;
}

mid::layout::MemoryClass memory_class_of(const low::graph::TileGraph& graph, ShardIndex shard) {
  return graph.values[shard].tensor_type.format.layout.memory_class;
}

// The storage a root's whole group needs, its tail included.
std::expected<std::uint32_t, PlacementError> storage_of(const low::LowProgram& program,
                                                        const TileAliasGroups& groups,
                                                        const AllocationAnalysis& analysis, ShardIndex root) {
  return allocation_bytes(program, members_of(groups, root), entry(analysis.requirements, root).access_tail_bytes);
}

std::expected<AllocationRequest, PlacementError> iterated_request(const low::LowProgram& program,
                                                                  const IteratedGroup& group,
                                                                  const TileAliasGroups& groups,
                                                                  const AllocationAnalysis& analysis) {
  const low::graph::TileGraph& graph = *program.graph;
  std::vector<ShardIndex> roots;
  for (const low::graph::BlockValueId block : group.blocks) roots.push_back(analysis.roots.at(block.index));
  const std::set<ShardIndex> member_roots(roots.begin(), roots.end());

  bool striped = false;
  for (const ShardIndex root : roots) {
    const auto conflicts = analysis.conflicts.find(root);
    if (conflicts == analysis.conflicts.end()) continue;
    striped = striped || std::ranges::any_of(conflicts->second, [&](ShardIndex r) { return member_roots.contains(r); });
  }

  AllocationRequest request;
  request.memory_class = memory_class_of(graph, group.blocks.front().index);
  std::uint32_t alignment = group.alignment;
  std::uint32_t size = group.stride;
  for (const ShardIndex root : roots) {
    std::uint32_t own = entry(analysis.requirements, root).alignment;
    if (striped) own = std::max(own, bank_size(memory_class_of(graph, members_of(groups, root).front())));
    alignment = std::max(alignment, own);
    const auto storage = storage_of(program, groups, analysis, root);
    if (!storage) return std::unexpected(storage.error());
    size = std::max(size, *storage);
  }
  alignment = std::max(alignment, std::uint32_t{1});
  if (!std::has_single_bit(alignment)) return std::unexpected(PlacementError::overflow());
  const auto stride = round_up(size, alignment);
  const auto count = zur_common::checked_cast<std::uint32_t>(roots.size());
  if (!stride || !count) return std::unexpected(PlacementError::overflow());
  const auto bytes = zur_common::checked_mul(*stride, *count);
  if (!bytes) return std::unexpected(PlacementError::overflow());
  request.alignment = alignment;
  request.bytes = *bytes;
  for (std::uint32_t k = 0; k < *count; ++k) request.members.emplace_back(roots[k], k * *stride);

  std::optional<Lifetime> hull;
  for (const ShardIndex root : roots) {
    const Lifetime& lifetime = entry(analysis.lifetimes, root);
    if (!lifetime.touched) continue;
    if (!hull) hull = Lifetime{};
    hull->touch(lifetime.first);
    hull->touch(lifetime.last);
  }
  request.first = hull ? hull->first : 0;
  request.last = hull ? hull->last : 0;

  if (striped) {
    const auto bank_stride = round_up(*stride, BANK_STRIDE_UNIT);
    if (!bank_stride) return std::unexpected(PlacementError::overflow());
    request.bank_stride = *bank_stride;
  }
  for (const ShardIndex root : roots) {
    const auto conflicts = analysis.conflicts.find(root);
    if (conflicts == analysis.conflicts.end()) continue;
    for (const ShardIndex other : conflicts->second) {
      if (!member_roots.contains(other)) request.conflicts.push_back(other);
    }
  }
  return request;
}

std::expected<AllocationRequest, PlacementError> ordinary_request(const low::LowProgram& program, ShardIndex root,
                                                                  std::span<const ShardIndex> members,
                                                                  const TileAliasGroups& groups,
                                                                  const AllocationAnalysis& analysis) {
  const auto requirement = analysis.requirements.find(root);
  const Requirement needs = requirement == analysis.requirements.end() ? Requirement{} : requirement->second;
  const auto bytes = storage_of(program, groups, analysis, root);
  if (!bytes) return std::unexpected(bytes.error());
  const Lifetime& lifetime = entry(analysis.lifetimes, root);
  AllocationRequest request;
  request.members = {{root, 0}};
  if (const auto conflicts = analysis.conflicts.find(root); conflicts != analysis.conflicts.end()) {
    request.conflicts.assign(conflicts->second.begin(), conflicts->second.end());
  }
  request.first = lifetime.first;
  request.last = lifetime.last;
  request.bytes = *bytes;
  request.alignment = std::max(needs.alignment, ORDINARY_MINIMUM_ALIGNMENT);
  request.memory_class = memory_class_of(*program.graph, members.front());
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
  for (const auto& [root, members] : alias_groups) {
    if (iterated_roots.contains(root)) continue;
    if (!entry(analysis.lifetimes, root).touched) continue;
    auto request = ordinary_request(program, root, members, alias_groups, analysis);
    if (!request) return std::unexpected(request.error());
    requests.push_back(std::move(*request));
  }
  return requests;
}

}  // namespace zur_codegen::place
