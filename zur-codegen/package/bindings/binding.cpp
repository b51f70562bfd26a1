/*
 * Turns an ordered list of shard ids into one host binding, walking the list once with a running
 * host offset. Each shard becomes a slice that joins three lookups: the tile graph gives its
 * extents and logical tile, the topology the physical tile, and the placement the tile address.
 * The first failing step ends the walk and drops the slices made so far.
 */
#include "zur-codegen/package/bindings/binding.hpp"

#include <utility>
#include <variant>

#include "zur-codegen/storage/shard_storage.hpp"
#include "zur-common/checked.hpp"

namespace zur_codegen::package::bindings {
namespace {

using low::graph::BlockValue;
using low::graph::BlockValueId;
using mid::layout::Precision;

// An id is a direct index into `values`; one at or past the end gives null, which callers must
// test. The pointer refers into the graph and owns nothing.
const BlockValue* block_value_of(const low::graph::TileGraph& graph, BlockValueId id) {
  return id.index < graph.values.size() ? &graph.values[id.index] : nullptr;
}

// One overload per alternative: std::visit does not compile for an alternative that no overload
// accepts.
struct PrecisionName {
  std::string_view operator()(const Precision::F8F143&) const { return "f8f143"; }
  std::string_view operator()(const Precision::F16&) const { return "f16"; }
  std::string_view operator()(const Precision::F32&) const { return "f32"; }
};

}  // namespace

std::string_view precision_name(const Precision& precision) { return std::visit(PrecisionName{}, precision.value); }

std::expected<std::uint64_t, PackageBuildError> next_host_offset(std::uint64_t offset, std::uint64_t length) {
  auto next = zur_common::checked_add(offset, length);
  if (!next) return std::unexpected(PackageBuildError::invalid("binding file offset overflow"));
  return *next;
}

std::expected<zur_package::Binding, PackageBuildError> binding(const low::LowProgram& program,
                                                               const place::Placement& placement,
                                                               const zur_exchange::Topology& topology,
                                                               std::string name,
                                                               std::span<const BlockValueId> shards) {
  const low::graph::TileGraph& graph = *program.graph;
  // The empty test comes first because `front()` on an empty span is undefined; both cases then
  // share one error.
  const BlockValue* first = shards.empty() ? nullptr : block_value_of(graph, shards.front());
  if (first == nullptr) return std::unexpected(PackageBuildError::invalid("binding has no shards"));

  zur_package::Binding result;
  result.name = std::move(name);
  result.precision = std::string(precision_name(first->tensor_type.format.precision));
  result.shape = first->tensor_type.shape.dims;

  std::uint64_t offset = 0;
  for (const BlockValueId id : shards) {
    const BlockValue* shard = block_value_of(graph, id);
    if (shard == nullptr) return std::unexpected(PackageBuildError::invalid("binding shard is not in the tile graph"));
    // Every piece counts in the binding's own element size, the first shard's.
    auto length = storage::storage_bytes(storage::ShardStorage{first->tensor_type.format, shard->extents});
    if (!length) return std::unexpected(PackageBuildError::storage(length.error()));
    auto tile = topology.physical(shard->tile);
    if (!tile) return std::unexpected(PackageBuildError(zur_exchange::ExchangeError::tile(shard->tile)));
    auto address = placement.addresses.find(id);
    if (address == placement.addresses.end()) {
      return std::unexpected(PackageBuildError::invalid("binding shard is not placed"));
    }
    // The slice takes the offset before it advances: lengths 64, 32 and 64 give offsets 0, 64 and
    // 96.
    result.slices.push_back(zur_package::RegionSlice{*tile, address->second, offset, *length});
    auto next = next_host_offset(offset, *length);
    if (!next) return std::unexpected(next.error());
    offset = *next;
  }
  return result;
}

}  // namespace zur_codegen::package::bindings
