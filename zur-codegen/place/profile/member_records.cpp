/*
 * Turns one allocation request into records of what lies at its placed addresses. The members are
 * walked in request order: each alias group gives one record, from its address to its allocated
 * size, followed by a padding record if space remains before the next member or the end of the
 * request. Addresses come from the finished placement and are not computed again, while sizes are
 * derived anew from the shards' types. Names are taken from a program input where one exists,
 * otherwise from the shard's definition.
 */
#include "zur-codegen/place/profile/member_records.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "zur-codegen/place/allocation_bytes.hpp"
#include "zur-codegen/storage/shard_storage.hpp"
#include "zur-common/checked.hpp"
#include "zur-common/debug.hpp"

namespace zur_codegen::place::profile {
namespace {

using low::graph::BlockValueId;

constexpr std::uint32_t HIGH_REGION_START = 0x80000;
constexpr const char* STRIDE_PADDING = "Repeat stride padding";

std::unexpected<ProfileError> placement(PlacementError error) {
  return std::unexpected(ProfileError::placement(std::move(error)));
}

// A shard may lack an address, since shards nothing touches are not placed. One that belongs to a
// request must have one, so its absence means the program and the addresses do not match.
std::expected<std::uint32_t, ProfileError> address_of(
    const std::map<BlockValueId, std::uint32_t>& addresses, ShardIndex shard) {
  const auto found = addresses.find(BlockValueId{static_cast<std::uint32_t>(shard)});
  if (found == addresses.end()) {
    return std::unexpected(ProfileError::invalid(fmt::format("shard {} has no placed address", shard)));
  }
  return found->second;
}

// The largest storage size of the group's shards, tail excluded.
std::expected<std::uint32_t, ProfileError> payload_bytes(const low::graph::TileGraph& graph,
                                                              const std::vector<ShardIndex>& group) {
  // Shards of an alias group start at the same address, so the largest of them decides how far the
  // payload reaches.
  std::uint32_t largest = 0;
  for (const ShardIndex shard : group) {
    const low::graph::BlockValue& value = graph.values.at(shard);
    const auto bytes = storage::storage_bytes(storage::ShardStorage{value.tensor_type.format, value.extents});
    if (!bytes) return std::unexpected(ProfileError::storage(bytes.error()));
    largest = std::max(largest, *bytes);
  }
  return largest;
}

struct Naming {
  std::string name;
  Kind kind;
};

// The whole group is searched for an input before any definition is looked at, so an input's name
// wins even if it belongs to a later alias. The first match in group order decides between
// Parameter and Activation. Without an input, only the front shard's definition counts: a
// mid-level value gives an Activation, anything else is Scratch named by its debug text.
std::expected<Naming, ProfileError> name_of(const low::graph::TileGraph& graph, const InputsByShard& inputs,
                                                 const std::vector<ShardIndex>& group) {
  for (const ShardIndex shard : group) {
    const auto input = inputs.find(BlockValueId{static_cast<std::uint32_t>(shard)});
    if (input == inputs.end()) continue;
    const bool parameter = input->second->kind == zur_codegen::graph::GraphInputKind::Parameter;
    return Naming{input->second->name, parameter ? Kind::Parameter : Kind::Activation};
  }
  const low::graph::ShardDefinition& definition = graph.values.at(group.front()).definition;
  if (const auto* value = std::get_if<low::graph::ShardDefinition::Value>(&definition.value)) {
    if (value->value.index >= graph.mid_values.size()) {
      return std::unexpected(
          ProfileError::invalid(fmt::format("mid-level value {} outside the graph", value->value.index)));
    }
    const mid::MidValue& mid_value = graph.mid_values[value->value.index];
    return Naming{fmt::format("value {} · origin {}", mid_value.id.index, mid_value.origin.index), Kind::Activation};
  }
  return Naming{zur_common::debug_string(definition), Kind::Scratch};
}

// The type shown is that of one shard, the group's front in the call below; aliases with another
// shape or format do not appear in the label.
std::string label_text(const std::string& name, const low::graph::BlockValue& value) {
  const mid::layout::TensorType& type = value.tensor_type;
  return fmt::format("{}\n{} {} · {}", name, zur_common::debug_string(type.format.precision),
                     zur_common::debug_string(type.shape), zur_common::debug_string(type.format.layout.memory_class));
}

}  // namespace

InputsByShard inputs_by_shard(const low::graph::TileGraph& graph) {
  InputsByShard inputs;
  for (const low::graph::ProgramInput& input : graph.inputs) {
    // The first input listing a shard keeps it. The map stores pointers into graph.inputs, so it
    // must not outlive the graph or survive a change to that vector.
    for (const BlockValueId shard : input.shards) inputs.try_emplace(shard, &input);
  }
  return inputs;
}

std::expected<void, ProfileError> member_records(const low::LowProgram& program,
                                                      const AllocationAnalysis& analysis, const InputsByShard& inputs,
                                                      const std::map<BlockValueId, std::uint32_t>& addresses,
                                                      const AllocationRequest& request, Labels& labels,
                                                      std::vector<Allocation>& out) {
  const low::graph::TileGraph& graph = *program.graph;
  // The reference in the return type matters: with plain auto deduction each call would copy the
  // group's vector.
  const auto group_of = [&](std::size_t member) -> const std::vector<ShardIndex>& {
    return analysis.aliases.at(request.members[member].first);
  };
  // Has to come before group_of(0), which would index an empty vector.
  if (request.members.empty()) return {};

  const auto first_address = address_of(addresses, group_of(0).front());
  if (!first_address) return std::unexpected(first_address.error());
  const auto count = zur_common::checked_cast<std::uint32_t>(request.members.size());
  // Stays empty when the arithmetic overflows, so both branches share one check. From the high
  // region on, a request with a bank stride ends after one stride per member: 0x80000 with stride
  // 0x4000 and 3 members gives 0x8C000. Otherwise the end is the address plus the request's bytes.
  std::optional<std::uint32_t> request_end;
  if (*first_address >= HIGH_REGION_START && request.bank_stride && count) {
    const auto span = zur_common::checked_mul(*request.bank_stride, *count);
    if (span) request_end = zur_common::checked_add(*first_address, *span);
  } else {
    request_end = zur_common::checked_add(*first_address, request.bytes);
  }
  if (!request_end) return placement(PlacementError::overflow());

  std::uint32_t address = *first_address;
  for (std::size_t i = 0; i < request.members.size(); ++i) {
    const std::vector<ShardIndex>& group = group_of(i);
    // The last member has no successor, so its slot runs to the end of the request. Any other slot
    // ends at the next member's placed address.
    std::uint32_t next_start = *request_end;
    if (i + 1 < request.members.size()) {
      const auto next = address_of(addresses, group_of(i + 1).front());
      if (!next) return std::unexpected(next.error());
      next_start = *next;
    }
    // The payload is sized before the whole group, so that a shard whose
    // storage cannot be computed reports the storage error itself.
    const auto payload = payload_bytes(graph, group);
    if (!payload) return std::unexpected(payload.error());
    // This size takes the access tail into account, the payload does not, so the record can show
    // both where the data ends and where the allocation ends.
    const auto size = allocation_bytes(program, group, analysis.requirements.at(request.members[i].first).access_tail_bytes);
    if (!size) return placement(size.error());
    const auto end = zur_common::checked_add(address, *size);
    const auto payload_end = zur_common::checked_add(address, *payload);
    if (!end || !payload_end) return placement(PlacementError::overflow());

    const auto naming = name_of(graph, inputs, group);
    if (!naming) return std::unexpected(naming.error());
    // Every member carries the first and last step of the whole request, not a lifetime of its
    // own.
    Allocation record{address, *end, *payload_end, labels.intern(label_text(naming->name, graph.values[group.front()])),
                      naming->kind, request.first, request.last, {}};
    for (const ShardIndex shard : group) record.shards.push_back(BlockValueId{static_cast<std::uint32_t>(shard)});
    out.push_back(std::move(record));
    // A member at 0x80000 of size 0x3000 with the next one at 0x84000 leaves padding from 0x83000
    // to 0x84000. Its payload end equals its start, marking it as holding no data. A member that
    // fills its slot exactly adds no padding record.
    if (*end < next_start) {
      out.push_back(Allocation{*end, next_start, *end, labels.intern(STRIDE_PADDING), Kind::Padding, request.first,
                               request.last, {}});
    }
    // Continues at the next placed address and not at this member's end, which would shift later
    // records down by the padding.
    address = next_start;
  }
  return {};
}

}  // namespace zur_codegen::place::profile
