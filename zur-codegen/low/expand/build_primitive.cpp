/*
 * Expands a compute primitive into work on each tile that holds a shard of the first result. The
 * inputs are first sorted into tables by tile. Then, for each non-empty output shard, the output
 * aliases are recorded, one view per planned operand is built from shards on that tile, and the
 * views go either to the product expansion or into a single kernel run. Further results join that
 * run as extra outputs, with a run description widened to match. Operands are never fetched from
 * another tile here, so the data must already be in place.
 */
#include "zur-codegen/low/expand/build_primitive.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "zur-codegen/low/call/kernel_access.hpp"
#include "zur-codegen/low/expand/buffers/shard_at.hpp"
#include "zur-codegen/low/expand/buffers/shard_views.hpp"
#include "zur-codegen/low/expand/gemm/product_calls.hpp"
#include "zur-codegen/low/expand/local_shard.hpp"
#include "zur-codegen/low/expand/operation_provenance.hpp"
#include "zur-codegen/low/expand/pointwise/broadcast_view.hpp"
#include "zur-codegen/low/expand/primitive/append_kernel.hpp"
#include "zur-codegen/low/expand/primitive/kernel_run.hpp"
#include "zur-codegen/low/expand/primitive/window.hpp"
#include "zur-common/error.hpp"

namespace zur_codegen::low::expand {
namespace {

using graph::BlockValueId;
using Kernel = mid::op::TileKernelSpec;
// Per tile, a value's shards there in creation order.
using TileShards = std::vector<std::vector<BlockValueId>>;

ExpansionError invalid_plan() { return ExpansionError{ExpansionError::InvalidOperatorPlan{}}; }
ExpansionError unknown(mid::MidValueId value) { return ExpansionError{ExpansionError::UnknownValue{value}}; }

// Gelu is in this set but not in the next one: its shard is chosen by whether it broadcasts to the
// output, yet its view comes from the window even when that has no ranges.
bool is_broadcasting_pointwise(const Kernel& kernel) {
  return std::holds_alternative<Kernel::Gelu>(kernel.value) || std::holds_alternative<Kernel::BiasGelu>(kernel.value) ||
         std::holds_alternative<Kernel::AddLayerNorm>(kernel.value) || std::holds_alternative<Kernel::Add>(kernel.value);
}

// The kernels that read an operand without a window as a broadcast of it.
bool broadcasts_whole_operands(const Kernel& kernel) {
  return std::holds_alternative<Kernel::BiasGelu>(kernel.value) ||
         std::holds_alternative<Kernel::AddLayerNorm>(kernel.value) || std::holds_alternative<Kernel::Add>(kernel.value);
}

// Tests the physical length, so an extent holding nothing but padding is not empty. One empty axis
// is enough to make the shard empty.
bool has_empty_extent(const graph::BlockValue& shard) {
  return std::ranges::any_of(shard.extents, [](const auto& extent) { return extent.physical_end == extent.start; });
}

// The table has an entry for each tile, empty where the value has no shard. With four tiles and
// shards on 0, 2 and 2, the lists hold 1, 0, 2 and 0 ids. An empty list is no error here; it
// becomes one when an operand or alias needs that tile.
std::expected<TileShards, ExpansionError> shards_by_tile(const TileGraphBuilder& builder, mid::MidValueId value) {
  if (value.index >= builder.blocks.size() || builder.blocks[value.index].empty()) return std::unexpected(unknown(value));
  TileShards table(builder.tile_count);
  for (const BlockValueId shard : builder.blocks[value.index]) {
    const std::uint16_t tile = buffers::shard_at(builder, shard).tile;
    ZUR_ASSERT(tile < table.size(), "shard tile outside the tile count");
    table[tile].push_back(shard);
  }
  return table;
}

// Makes the result shard `target` share the storage of operand `k`'s shard
// with the same extents on `tile`, so the kernel writes it in place.
std::expected<void, ExpansionError> alias_output(TileGraphBuilder& builder, BlockValueId target,
                                                 const std::vector<BlockValueId>& operand_shards) {
  if (operand_shards.empty()) return std::unexpected(invalid_plan());
  const auto& extents = buffers::shard_at(builder, target).extents;
  // Equal extents are required, so an operand shard that merely contains the target does not
  // qualify. The first match in creation order is taken.
  const auto match = std::ranges::find_if(operand_shards, [&](BlockValueId shard) {
    return buffers::shard_at(builder, shard).extents == extents;
  });
  if (match == operand_shards.end()) return std::unexpected(invalid_plan());
  // Replaces the definition the target had; its extents and type stay as they are.
  builder.values[target.index].definition = graph::ShardDefinition{graph::ShardDefinition::WritableAlias{*match}};
  return {};
}

// Chooses a shard first and a view second. Broadcasting kernels take the first shard that can be
// broadcast to the output, so if only the second of two fits, the second is used. Other kernels
// take the tile's first shard without looking further. The view is then the whole broadcast or the
// planned window of the chosen shard.
std::expected<graph::ShardView, ExpansionError> operand_view(const TileGraphBuilder& builder, const Kernel& kernel,
                                                             const std::vector<BlockValueId>& shards,
                                                             const mid::primitive::OperandWindow& window,
                                                             BlockValueId output) {
  if (shards.empty()) return std::unexpected(invalid_plan());
  BlockValueId chosen = shards.front();
  if (is_broadcasting_pointwise(kernel)) {
    // The view computed by this test is dropped; it only shows that a broadcast exists. It is
    // computed again below if the kernel reads the operand whole.
    const auto fits = std::ranges::find_if(
        shards, [&](BlockValueId shard) { return pointwise::broadcast_view(builder, shard, output).has_value(); });
    if (fits == shards.end()) return std::unexpected(invalid_plan());
    chosen = *fits;
  }
  // Ranges in the window take precedence: even a kernel from this set then reads through the
  // window.
  if (broadcasts_whole_operands(kernel) && window.ranges.empty()) {
    std::optional<graph::ShardView> view = pointwise::broadcast_view(builder, chosen, output);
    if (!view) return std::unexpected(invalid_plan());
    return std::move(*view);
  }
  return primitive::window(builder, chosen, window);
}

// Descriptions widened by extra outputs, keyed by the description they
// widen and the extra formats, so equal runs keep sharing one record.
struct WidenedDescriptions {
  // Searched front to back. The key compares the address of the base description, not its
  // contents, so two equal descriptions in separate records are widened separately.
  std::vector<std::tuple<const graph::KernelRunMetadata*, std::vector<mid::layout::TensorFormat>,
                         std::shared_ptr<const graph::KernelRunMetadata>>>
      entries;

  // For two output shards whose runs share a base and have the same extra formats, the first call
  // adds an entry and the second returns the same record.
  std::shared_ptr<const graph::KernelRunMetadata> widen(const std::shared_ptr<const graph::KernelRunMetadata>& base,
                                                        std::vector<mid::layout::TensorFormat> formats) {
    for (const auto& [key, key_formats, widened] : entries) {
      if (key == base.get() && key_formats == formats) return widened;
    }
    // Works on a copy because the base is shared and const: runs without extra outputs may refer
    // to it too.
    graph::KernelRunMetadata copy = *base;
    for (const mid::layout::TensorFormat& format : formats) {
      // Extra outputs take over the alignment required of the main output.
      copy.requirements.extra_outputs.push_back(call::KernelAccess{format, copy.requirements.output.alignment, 0});
    }
    auto widened = std::make_shared<const graph::KernelRunMetadata>(std::move(copy));
    entries.emplace_back(base.get(), std::move(formats), widened);
    return widened;
  }
};

}  // namespace

// Unknown values among the first result and the inputs are reported before anything changes. An
// error inside the loop leaves the aliases and operations of earlier output shards in place.
std::expected<void, ExpansionError> build_primitive(TileGraphBuilder& builder, const mid::MidOperation& operation,
                                                    const mid::primitive::Primitive::Compute& compute,
                                                    std::vector<graph::BlockOperation>& operations) {
  if (operation.results.empty()) return std::unexpected(ExpansionError{ExpansionError::ResultArity{}});
  const mid::MidValueId out = operation.results.front();
  if (out.index >= builder.blocks.size() || builder.blocks[out.index].empty()) return std::unexpected(unknown(out));

  // Indexed as `inputs[k][tile]`, in the order of the operation's inputs.
  std::vector<TileShards> inputs;
  inputs.reserve(operation.inputs.size());
  for (const mid::MidValueId input : operation.inputs) {
    auto table = shards_by_tile(builder, input);
    if (!table) return std::unexpected(std::move(table).error());
    inputs.push_back(std::move(*table));
  }
  for (const auto& [result, operand] : compute.output_aliases) {
    ZUR_ASSERT(result < operation.results.size() && operand < operation.inputs.size(),
               "output alias outside the operation's lists");
  }

  const graph::WorkProvenance provenance = operation_provenance(operation);
  // With three inputs and two planned operands, two views are built. The third input still needs
  // shards and can still be the target of an output alias, but the kernel does not get it as an
  // operand.
  const std::size_t operand_count = std::min(operation.inputs.size(), compute.operands.size());
  WidenedDescriptions widened;
  // The shard list may not move while it is walked: nothing below adds shards of `out`.
  const std::vector<BlockValueId> outputs = builder.blocks[out.index];
  for (const BlockValueId o : outputs) {
    // A shard without elements gets neither an alias nor a run, and its tile may lack operand
    // shards without causing an error.
    if (has_empty_extent(buffers::shard_at(builder, o))) continue;
    const std::uint16_t tile = buffers::shard_at(builder, o).tile;
    ZUR_ASSERT(tile < builder.tile_count, "shard tile outside the tile count");

    // Done before the views and the run are built, so the new definitions are in place when the
    // builder is passed on.
    for (const auto& [result, operand] : compute.output_aliases) {
      BlockValueId target = o;
      // Result 0 is the shard being walked, which matters when a tile holds several of them. Other
      // results are looked up by tile.
      if (result != 0) {
        const auto found = local_shard(builder, operation.results[result], tile);
        if (!found) return std::unexpected(unknown(operation.results[result]));
        target = *found;
      }
      if (auto aliased = alias_output(builder, target, inputs[operand][tile]); !aliased) return aliased;
    }

    std::vector<graph::ShardView> views;
    views.reserve(operand_count);
    for (std::size_t k = 0; k < operand_count; ++k) {
      auto view = operand_view(builder, compute.kernel, inputs[k][tile], compute.operands[k], o);
      if (!view) return std::unexpected(std::move(view).error());
      views.push_back(std::move(*view));
    }

    // The product expansion appends its own operations from the same views, so the single run and
    // the extra outputs below are skipped.
    if (compute.product) {
      if (auto calls = gemm::product_calls(builder, provenance, tile, compute.kernel, views, o, *compute.product, operations);
          !calls) {
        return calls;
      }
      continue;
    }

    std::vector<graph::KernelOperand> operands;
    operands.reserve(views.size());
    for (graph::ShardView& view : views) operands.push_back(graph::KernelOperand{{std::move(view)}});
    auto run = primitive::kernel_run(builder, provenance, compute.kernel, std::move(operands), buffers::full_view(builder, o));
    if (!run) return std::unexpected(std::move(run).error());
    if (operation.results.size() > 1) {
      std::vector<mid::layout::TensorFormat> formats;
      // Starts at 1 because result 0 is already the run's output. Views and formats are collected
      // in the same order, so with three results the views of results 1 and 2 line up with their
      // entries in the widened description.
      for (std::size_t r = 1; r < operation.results.size(); ++r) {
        const auto extra = local_shard(builder, operation.results[r], tile);
        if (!extra) return std::unexpected(unknown(operation.results[r]));
        run->extra_outputs.push_back(buffers::full_view(builder, *extra));
        formats.push_back(buffers::shard_at(builder, *extra).tensor_type.format);
      }
      // Swaps in another record instead of editing the current one, which other runs may share.
      run->metadata = widened.widen(run->metadata, std::move(formats));
    }
    if (auto appended = primitive::append_kernel(builder, operations, tile, std::move(*run)); !appended) return appended;
  }
  return {};
}

}  // namespace zur_codegen::low::expand
