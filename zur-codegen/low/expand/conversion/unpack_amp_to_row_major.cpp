/*
 * Runs two loops over a value's shards: the first only tests whether each can be unpacked, the
 * second does the work. For each shard the second loop pushes a staging shard, builds a kernel run
 * from the full old shard to the full new one and appends that run on the shard's tile. Keeping
 * the test apart means a refusal is found before the builder or `operations` has changed.
 */
#include "zur-codegen/low/expand/conversion/unpack_amp_to_row_major.hpp"

#include <utility>
#include <variant>

#include "zur-codegen/low/expand/buffers/shard_at.hpp"
#include "zur-codegen/low/expand/buffers/shard_views.hpp"
#include "zur-codegen/low/expand/primitive/append_kernel.hpp"
#include "zur-codegen/low/expand/primitive/kernel_run.hpp"
#include "zur-common/log.hpp"

namespace zur_codegen::low::expand::conversion {
namespace {

namespace layout = mid::layout;

// The unpack kernels read whole 16-element panels along the matrix unit's
// blocked axis.
constexpr std::uint32_t kPanel = 16;

bool unpackable(const graph::BlockValue& shard) {
  const std::vector<layout::ShardExtent>& extents = shard.extents;
  const layout::TensorFormat& format = shard.tensor_type.format;
  // The rank test must come first: the positions below are computed as size minus 2 and size minus
  // 1, and would wrap for a shard with too few extents.
  if (extents.size() < 2 || !std::holds_alternative<layout::Precision::F16>(format.precision.value)) return false;
  const layout::ElementOrder& order = format.layout.order;
  // Block-major shards are accepted at once, with no panel test on their lengths.
  if (std::holds_alternative<layout::ElementOrder::BlockMajor>(order.value)) return true;
  const auto* amp = std::get_if<layout::ElementOrder::Amp>(&order.value);
  if (amp == nullptr) return false;
  // Takes the physical length, and the position depends on the order. For physical lengths 24 by
  // 32, the output order passes since 32 is two full panels, while transposed-left fails since 24
  // leaves 8 over.
  const auto blocked = [&](std::size_t position) { return extents[position].physical_length() % kPanel == 0; };
  if (amp->order == layout::AmpOrder::TransposedLeft) return blocked(extents.size() - 2);
  if (amp->order == layout::AmpOrder::Output) return blocked(extents.size() - 1);
  // Plain left order ends up here and is refused.
  return false;
}

graph::BlockValue unpacked_shard(const graph::BlockValue& shard) {
  layout::TensorType type = shard.tensor_type;
  type.format.layout = layout::Layout{layout::ElementOrder{layout::ElementOrder::RowMajor{}},
                                      layout::TensorTiling{1, 1, {}}, layout::MemoryClass::Zur21Standard};
  return graph::BlockValue{std::move(type), shard.extents, {graph::ShardDefinition::Staging{}}, {}, shard.tile};
}

}  // namespace

std::expected<std::optional<std::vector<graph::BlockValueId>>, ExpansionError> unpack_amp_to_row_major(
    TileGraphBuilder& builder, mid::MidValueId value, const graph::WorkProvenance& provenance,
    std::vector<graph::BlockOperation>& operations) {
  // The range test guards the lookup after it; an index past the table and a value with an empty
  // shard list give the same error.
  if (value.index >= builder.blocks.size() || builder.blocks[value.index].empty()) {
    return std::unexpected(ExpansionError{ExpansionError::UnknownValue{value}});
  }
  // Held as a copy, so the loops don't depend on the builder's own list while the builder is being
  // changed.
  const std::vector<graph::BlockValueId> shards = builder.blocks[value.index];
  for (const graph::BlockValueId id : shards) {
    // A reference is enough in this loop because nothing is pushed while it is held.
    const graph::BlockValue& shard = buffers::shard_at(builder, id);
    if (unpackable(shard)) continue;
    ZUR_LOG(Debug, "zur_codegen::low::expand::conversion", "cannot unpack source storage into row-major order",
            zur_common::log::field("shard", id), zur_common::log::field("rank", shard.extents.size()),
            zur_common::log::field("precision", shard.tensor_type.format.precision),
            zur_common::log::field("order", shard.tensor_type.format.layout.order),
            zur_common::log::field("extents", shard.extents));
    // One unfit shard declines the whole value, even if the earlier ones passed. An empty optional
    // is a normal answer that callers can tell apart from an error.
    return std::nullopt;
  }

  std::vector<graph::BlockValueId> unpacked;
  unpacked.reserve(shards.size());
  for (const graph::BlockValueId id : shards) {
    // Copied: pushing a shard may move the table.
    const graph::BlockValue source = buffers::shard_at(builder, id);
    auto target = builder.push_shard(unpacked_shard(source));
    if (!target) return std::unexpected(target.error());
    // The kernel is specified by its two layouts; the target's is read back from the table by its
    // new id.
    const mid::op::TileKernelSpec rearrange{mid::op::TileKernelSpec::Rearrange{
        source.tensor_type.format.layout, buffers::shard_at(builder, *target).tensor_type.format.layout}};
    // The source's extents also describe the output view, which therefore covers the whole staging
    // shard.
    auto run =
        primitive::kernel_run(builder, provenance, rearrange, {graph::KernelOperand{{buffers::full_view(builder, id)}}},
                              graph::ShardView{*target, source.extents});
    if (!run) return std::unexpected(run.error());
    if (auto appended = primitive::append_kernel(builder, operations, source.tile, *std::move(run)); !appended) {
      return std::unexpected(appended.error());
    }
    unpacked.push_back(*target);
  }
  return unpacked;
}

}  // namespace zur_codegen::low::expand::conversion
