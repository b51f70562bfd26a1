/*
 * Finds an addition whose sum feeds a layer norm or its moments step and replaces the pair where
 * that is estimated to save cycles. `fuse` descends into repeat bodies first, then passes each
 * slot to `Scan::consider`, which checks the pattern, has `build` assemble the new operations,
 * prices them, and commits or backs out. Rewrites land in the existing slots, while removals and
 * insertions are only noted, so indices hold until `fuse` rebuilds the list.
 */
#include "zur-codegen/mid/residual.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <utility>
#include <variant>

#include "zur-codegen/estimate/mid/operation_cost.hpp"
#include "zur-codegen/mid/elementwise.hpp"
#include "zur-codegen/mid/implementation/axis_index.hpp"
#include "zur-codegen/mid/rewrite_support.hpp"
#include "zur-common/checked.hpp"
#include "zur-common/log.hpp"

namespace zur_codegen::mid::residual {

namespace {

using primitive::OperandWindow;
using primitive::Primitive;
using Kernel = op::TileKernelSpec;
using rewrite::cycles_of;
using rewrite::direct_retile;
using rewrite::plus;
using rewrite::reader_count;

constexpr std::string_view kTarget = "zur_codegen::mid::residual";

bool whole_operands(const Primitive::Compute& compute) {
  return std::all_of(compute.operands.begin(), compute.operands.end(),
                     [](const OperandWindow& window) { return window.ranges.empty(); });
}

bool is_f16(const layout::Precision& precision) {
  return std::holds_alternative<layout::Precision::F16>(precision.value);
}

bool is_row_major(const layout::ElementOrder& order) {
  return std::holds_alternative<layout::ElementOrder::RowMajor>(order.value);
}

// `index` must be the slot the value is about to be pushed into, since values are looked up by id.
// A storage group of its own keeps it from counting as an alias of `like`.
MidValue appended_value(const MidValue& like, layout::TensorType type, std::size_t index) {
  MidValue value = like;
  value.id = MidValueId{static_cast<std::uint32_t>(index)};
  value.tensor_type = std::move(type);
  value.storage_group = value.id;
  return value;
}

// One consumer's rewrite, assembled before it is priced.
struct Candidate {
  MidOperation fused;
  // Set only for a whole norm; a moments consumer disappears, as `fused` writes its result.
  std::optional<MidOperation> apply;
  std::optional<MidOperation> conversion;
  // Moment pairs per row, one for each row shard of the sum; stays 1 for a moments consumer.
  std::uint16_t parts = 1;
  bool redistributed = false;
};

// State of one region's scan: operation indices stay stable until the end.
struct Scan {
  std::vector<MidOperation>& operations;
  std::vector<MidValue>& values;
  std::span<const MidValueId> outputs;
  std::set<std::size_t> removed;
  // Each operation goes directly before the slot that is its key.
  std::map<std::size_t, MidOperation> inserted;

  bool consider(std::size_t i);
  std::optional<Candidate> build(std::size_t i, bool norm, const elementwise::ProducerChain& chain);
};

// Leaves `operations` alone but appends up to two values, the moments and their redistributed
// form. They may be there even when it returns nullopt, so the caller has to cut `values` back.
std::optional<Candidate> Scan::build(std::size_t i, bool norm, const elementwise::ProducerChain& chain) {
  const MidOperation& consumer = operations[i];
  const MidValueId x = consumer.inputs[0];
  const MidValueId v = chain.value;
  const MidOperation& addition = operations[chain.producer];

  Candidate candidate{.fused = addition,
                      .apply = std::nullopt,
                      .conversion = std::nullopt,
                      .parts = 1,
                      .redistributed = !elementwise::same_storage(values[v.index], values[x.index])};

  MidValueId moments;
  if (norm) {
    if (consumer.results.size() != 1 || consumer.inputs.size() < 3) return std::nullopt;
    if (!elementwise::same_storage(values[consumer.results[0].index], values[v.index])) return std::nullopt;
    auto type = row_moments_type(values[v.index].tensor_type);
    if (!type) return std::nullopt;
    // The second to last dimension counts row shards: a sum of [8, 1024] cut in 4 along its rows
    // has moments of [8, 4, 2], so `parts` is 4.
    const auto parts = zur_common::checked_cast<std::uint16_t>(type->shape.dims[type->shape.rank() - 2]);
    if (!parts) return std::nullopt;
    candidate.parts = *parts;
    values.push_back(appended_value(values[v.index], std::move(*type), values.size()));
    moments = values.back().id;
  } else {
    if (consumer.results.empty()) return std::nullopt;
    moments = consumer.results[0];
  }

  const auto& add_step = *compute_of(addition);
  std::vector<std::pair<std::size_t, std::size_t>> aliases;
  // The sum now follows the moments as result 1, so its aliases are renumbered.
  for (const auto& [result, input] : add_step.output_aliases) {
    (void)result;
    aliases.emplace_back(1, input);
  }
  candidate.fused.results = {moments, v};
  candidate.fused.kind = {Primitive{Primitive::Compute{.kernel = Kernel{Kernel::AddLayerNormMoments{}},
                                                       .operands = std::vector<OperandWindow>(2),
                                                       .product = std::nullopt,
                                                       .output_aliases = std::move(aliases)}}};

  if (norm) {
    MidOperation apply = consumer;
    apply.inputs.resize(3);
    // In equal storage the norm reads the sum directly, bypassing the copies; otherwise it still
    // needs the redistributed input.
    apply.inputs[0] = candidate.redistributed ? x : v;
    apply.inputs.push_back(moments);
    apply.kind = {Primitive{Primitive::Compute{.kernel = Kernel{Kernel::LayerNormApply{.parts = candidate.parts}},
                                               .operands = std::vector<OperandWindow>(4),
                                               .product = std::nullopt,
                                               .output_aliases = {}}}};
    candidate.apply = std::move(apply);
  }

  if (candidate.redistributed) {
    // The norm reads the sum in another distribution: the moments follow it.
    auto type = row_moments_type(values[x.index].tensor_type);
    if (!type) return std::nullopt;
    const std::size_t n = values[x.index].tensor_type.shape.rank();
    // The norm's input can have a different number of row shards than `parts`, yet each of its
    // tiles needs all pairs of a row. The row axis is therefore left uncut and its shards become
    // replicas: with 4 parts and an input cut in 2 on 1 replica, [8, 2, 2] turns into [8, 4, 2] on
    // 2 replicas.
    const std::uint32_t row_shards = type->shape.dims[n - 1];
    type->shape.dims[n - 1] = candidate.parts;
    std::erase_if(type->format.layout.tiling.axes, [&](const layout::AxisTiling& tiling) {
      return implementation::axis_index(tiling.axis, n + 1) == n - 1;
    });
    const auto replicas = zur_common::checked_mul<std::uint16_t>(type->format.layout.tiling.replicas, row_shards);
    if (!replicas) return std::nullopt;
    type->format.layout.tiling.replicas = *replicas;
    values.push_back(appended_value(values[x.index], std::move(*type), values.size()));
    const MidValue& gathered = values.back();
    candidate.conversion = direct_retile(consumer.source, values[moments.index], gathered);
    if (candidate.apply) candidate.apply->inputs.back() = gathered.id;
  }
  return candidate;
}

// Tries slot `i` as the consumer and commits at once when the rewrite pays; a refusal leaves
// `operations` and `values` as they were.
bool Scan::consider(std::size_t i) {
  const MidOperation& consumer = operations[i];
  const auto* step = compute_of(consumer);
  if (step == nullptr || step->product || consumer.inputs.empty() || !whole_operands(*step)) return false;
  const bool norm = std::holds_alternative<Kernel::LayerNorm>(step->kernel.value);
  if (!norm && !std::holds_alternative<Kernel::LayerNormMoments>(step->kernel.value)) return false;

  const MidValueId x = consumer.inputs[0];
  const auto chain = elementwise::producer_through_copies(x, operations, i, values, !norm);
  if (!chain || removed.contains(chain->producer)) return false;
  const std::size_t p = chain->producer;
  const MidOperation& addition = operations[p];
  const auto* add_step = compute_of(addition);
  if (add_step == nullptr || !std::holds_alternative<Kernel::Add>(add_step->kernel.value) || add_step->product ||
      add_step->operands.size() != 2 || !whole_operands(*add_step) || addition.inputs.size() != 2) {
    return false;
  }

  const MidValue& sum = values[chain->value.index];
  if (!is_f16(sum.tensor_type.format.precision) || !is_row_major(sum.tensor_type.format.layout.order)) return false;
  for (const MidValueId summand : addition.inputs) {
    if (!elementwise::same_storage(sum, values[summand.index])) return false;
  }
  // Nothing between the addition and the norm may overwrite the sum.
  const std::set<std::size_t> copies(chain->copies.begin(), chain->copies.end());
  // Only the results of each operation are compared, by storage group. A repeat ends the attempt,
  // because writes inside its body might not show in that test.
  for (std::size_t k = p + 1; k < i; ++k) {
    if (std::holds_alternative<MidRepeat>(operations[k].kind.value)) return false;
    if (copies.contains(k)) continue;
    for (const MidValueId result : operations[k].results) {
      if (values[result.index].storage_group == sum.storage_group) return false;
    }
  }

  // Appending in `build` can move the table, so `sum` must not be used after it; the old length
  // serves to undo a refused attempt.
  const std::size_t length = values.size();
  auto candidate = build(i, norm, *chain);
  if (!candidate) {
    values.resize(length);
    return false;
  }

  // The copies are on neither side of the comparison, so removing them is an uncounted gain.
  const auto before = plus(cycles_of(addition, values), cycles_of(consumer, values));
  std::optional<std::uint64_t> after = cycles_of(candidate->fused, values);
  if (candidate->apply) after = plus(after, cycles_of(*candidate->apply, values));
  if (candidate->conversion) after = plus(after, cycles_of(*candidate->conversion, values));
  ZUR_LOG(Debug, kTarget, "priced residual/statistics fusion", zur_common::log::field("source", consumer.source),
          zur_common::log::field("parts", candidate->parts),
          zur_common::log::field("redistributed", candidate->redistributed), zur_common::log::field("before", before),
          zur_common::log::field("after", after));
  // A missing estimate refuses too, and so does a tie: 900 cycles against 900 keeps the separate
  // operations.
  if (!before || !after || *after >= *before) {
    values.resize(length);
    return false;
  }

  // The apply step in slot `i` reads the converted moments, so the conversion goes right before
  // it. The copies stay, as that step still reads their output.
  if (candidate->redistributed) {
    inserted.insert_or_assign(i, std::move(*candidate->conversion));
  } else {
    for (const std::size_t c : chain->copies) {
      const MidValueId written = operations[c].results[0];
      if (std::find(outputs.begin(), outputs.end(), written) != outputs.end()) continue;
      // Counted while the consumer is still in slot `i`. After the overwrite below, the last copy
      // would show no reader instead of one and would be left behind.
      if (reader_count(operations, written) == 1) removed.insert(c);
    }
  }
  operations[p] = std::move(candidate->fused);
  if (candidate->apply) {
    operations[i] = std::move(*candidate->apply);
  } else {
    removed.insert(i);
  }
  return true;
}

}  // namespace

std::optional<layout::TensorType> row_moments_type(const layout::TensorType& type) {
  const std::size_t n = type.shape.rank();
  const layout::Layout& layout = type.format.layout;
  if (n == 0 || !is_row_major(layout.order)) return std::nullopt;
  const auto resolved = layout.resolve(type.shape);
  if (!resolved || resolved->is_linear() || resolved->axes.size() != n) return std::nullopt;
  const auto& rows = resolved->axes[n - 1].extents;
  if (rows.empty()) return std::nullopt;
  const std::uint32_t length = rows.front().logical_end - rows.front().start;
  if (length == 0 || length % 4 != 0) return std::nullopt;
  for (const layout::ShardExtent& shard : rows) {
    if (shard.logical_end - shard.start != length || shard.physical_end != shard.logical_end) return std::nullopt;
  }

  layout::TensorType moments = type;
  // An uncut last dimension keeps this 1 and so has a single pair per row; a cut one gets its
  // partition count below.
  moments.shape.dims.back() = 1;
  moments.shape.dims.push_back(2);
  moments.format.precision = layout::Precision{layout::Precision::F32{}};
  for (layout::AxisTiling& tiling : moments.format.layout.tiling.axes) {
    const auto index = implementation::axis_index(tiling.axis, n);
    if (!index) return std::nullopt;
    // Axes are rewritten to count from the start because the rank grew: in a rank 2 tensor, an
    // axis given as 1 from the end would now name the new pair dimension.
    tiling.axis = layout::TensorAxis{layout::TensorAxis::FromStart{static_cast<std::uint16_t>(*index)}};
    if (*index != n - 1) continue;
    moments.shape.dims[n - 1] = tiling.partitions;
    // One entry per partition, without padding: of 4 partitions, number 2 holds entry 2 alone.
    tiling.block_size = 1;
    tiling.padding_multiple = 1;
    tiling.shard_padding_multiple = 1;
    tiling.padding_groups = 1;
    tiling.padding = layout::Padding::Reject;
  }
  return moments;
}

bool fuse(std::vector<MidOperation>& operations, std::vector<MidValue>& values, std::span<const MidValueId> outputs) {
  bool changed = false;
  for (MidOperation& operation : operations) {
    if (auto* loop = std::get_if<MidRepeat>(&operation.kind.value)) {
      // The call stands left of `||` so that it runs even after an earlier change; the scan below
      // does the same.
      changed = fuse(loop->body.operations, values, loop->body.yields) || changed;
    }
  }

  Scan scan{.operations = operations, .values = values, .outputs = outputs, .removed = {}, .inserted = {}};
  for (std::size_t i = 0; i < operations.size(); ++i) changed = scan.consider(i) || changed;
  // With nothing to drop or insert, the rewrites made in place are already final.
  if (scan.removed.empty() && scan.inserted.empty()) return changed;

  std::vector<MidOperation> rebuilt;
  rebuilt.reserve(operations.size() + scan.inserted.size());
  for (std::size_t k = 0; k < operations.size(); ++k) {
    if (auto found = scan.inserted.find(k); found != scan.inserted.end()) rebuilt.push_back(std::move(found->second));
    if (!scan.removed.contains(k)) rebuilt.push_back(std::move(operations[k]));
  }
  operations = std::move(rebuilt);
  return changed;
}

}  // namespace zur_codegen::mid::residual
