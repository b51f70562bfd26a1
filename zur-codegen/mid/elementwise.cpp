/*
 * Merges pairs of tile computations into one kernel where the estimated cycles drop.
 * with_elementwise_fusions works on a copy of the program, runs the residual pass and then
 * fuse_region, and keeps the result only if the whole program gets cheaper. fuse_region first
 * joins a GELU or layer norm with a following cast to F8F143, then recurses into repeat bodies,
 * then joins an addition with the GELU or layer norm reading it. Both joins put the merged
 * operation at the consumer's position and delete the producer afterwards, so positions stay valid
 * during a scan.
 */
#include "zur-codegen/mid/elementwise.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <utility>
#include <variant>

#include "zur-codegen/estimate/mid/analyze.hpp"
#include "zur-codegen/estimate/mid/operation_cost.hpp"
#include "zur-codegen/mid/implementation/axis_index.hpp"
#include "zur-codegen/mid/rewrite_support.hpp"
#include "zur-codegen/mid/implementation/distribution.hpp"
#include "zur-codegen/mid/residual.hpp"
#include "zur-common/checked.hpp"
#include "zur-common/log.hpp"

namespace zur_codegen::mid::elementwise {

namespace {

using primitive::OperandWindow;
using primitive::Primitive;
using Kernel = op::TileKernelSpec;
using rewrite::cycles_of;
using rewrite::direct_retile;
using rewrite::plus;
using rewrite::reader_count;

constexpr std::string_view kTarget = "zur_codegen::mid::elementwise";
// The reader every region output gets: no operation has this index.
constexpr std::size_t kOutputReader = std::numeric_limits<std::size_t>::max();

bool whole_operands(const Primitive::Compute& compute) {
  return std::all_of(compute.operands.begin(), compute.operands.end(),
                     [](const OperandWindow& window) { return window.ranges.empty(); });
}

bool is_f16(const layout::Precision& precision) {
  return std::holds_alternative<layout::Precision::F16>(precision.value);
}
bool is_f8(const layout::Precision& precision) {
  return std::holds_alternative<layout::Precision::F8F143>(precision.value);
}
bool is_row_major(const layout::ElementOrder& order) {
  return std::holds_alternative<layout::ElementOrder::RowMajor>(order.value);
}

bool contains(std::span<const MidValueId> list, MidValueId value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// A cast to F8F143 of one F16 value: its input and result.
struct Cast {
  MidValueId input;
  MidValueId result;
};

std::optional<Cast> fp8_cast(const MidOperation& operation, std::span<const MidValue> values) {
  if (const auto* step = compute_of(operation)) {
    // Only a plain cast qualifies: a product, an operand window or an output alias would be lost
    // in the fused operation that replaces it.
    if (!std::holds_alternative<Kernel::Cast>(step->kernel.value) || step->product || step->operands.size() != 1 ||
        !step->operands[0].ranges.empty() || !step->output_aliases.empty()) {
      return std::nullopt;
    }
  } else if (const auto* plan = std::get_if<op::ConversionPlan>(&operation.kind.value)) {
    if (plan->strategy != op::ConversionStrategy::LocalKernel) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (operation.inputs.size() != 1 || operation.results.size() != 1) return std::nullopt;
  const Cast cast{operation.inputs[0], operation.results[0]};
  if (!is_f16(values[cast.input.index].tensor_type.format.precision)) return std::nullopt;
  if (!is_f8(values[cast.result.index].tensor_type.format.precision)) return std::nullopt;
  return cast;
}

// Whether the shards of `type` keep whole rows of 4-element groups: it
// resolves, is not linear, has a dimension, and every last-dimension shard's
// padded length is a multiple of 4.
bool quad_rows(const layout::TensorType& type) {
  if (type.shape.rank() == 0) return false;
  const auto resolved = type.format.layout.resolve(type.shape);
  if (!resolved || resolved->is_linear() || resolved->axes.empty()) return false;
  const auto& extents = resolved->axes.back().extents;
  return std::all_of(extents.begin(), extents.end(),
                     [](const layout::ShardExtent& shard) { return shard.physical_length() % 4 == 0; });
}

// Whether a layer norm may run on `type`: every axis tiling names a dimension,
// and the last dimension is whole on every tile without padding.
bool whole_rows(const layout::TensorType& type) {
  const std::size_t n = type.shape.rank();
  if (n == 0) return false;
  const std::uint32_t width = type.shape.dims[n - 1];
  // A zero multiple would divide by zero, so it is accepted only for a zero width. For a width of
  // 768, a padding multiple of 64 adds nothing and passes, whereas 100 would pad and is refused.
  const auto multiple = [width](std::uint32_t m) { return m == 0 ? width == 0 : width % m == 0; };
  for (const layout::AxisTiling& tiling : type.format.layout.tiling.axes) {
    const auto index = implementation::axis_index(tiling.axis, n);
    if (!index) return false;
    if (*index != n - 1) continue;
    if (tiling.partitions != 1 || !multiple(tiling.padding_multiple) || !multiple(tiling.shard_padding_multiple)) {
      return false;
    }
  }
  return true;
}

// State of one FP8 pass over a region.
struct Fp8Scan {
  // These refer to the caller's region, which consider updates in place. No operation is erased or
  // inserted until the rebuild, so positions stay fixed during the scan.
  std::vector<MidOperation>& operations;
  std::vector<MidValue>& values;
  std::span<const MidValueId> outputs;
  std::set<std::size_t> removed;
  std::map<std::size_t, std::vector<MidOperation>> inserted;

  void consider(std::size_t i);
};

// Tries to let the producer behind the cast at position i write the FP8 result itself. If the
// producer's result and the cast's input are laid out alike, the copies between them vanish;
// otherwise the copies move the producer's first input instead, and the kernel runs where the cast
// ran. Each early return comes before the first change, so a refused cast leaves the region as it
// was.
void Fp8Scan::consider(std::size_t i) {
  const MidOperation& cast_operation = operations[i];
  const auto cast = fp8_cast(cast_operation, values);
  if (!cast) return;
  const MidValueId s = cast->input;
  const MidValueId y = cast->result;

  const auto chain = producer_through_copies(s, operations, i, values, false);
  if (!chain) return;
  // Nothing but the chain may read the producer's result or the copies'.
  std::vector<MidValueId> chain_values{chain->value};
  for (const std::size_t c : chain->copies) chain_values.push_back(operations[c].results[0]);
  for (const MidValueId value : chain_values) {
    // The intermediate values disappear or change their contents, so a further reader or a use as
    // an output would see wrong data.
    if (contains(outputs, value) || reader_count(operations, value) != 1) return;
  }
  // A removed operation stays in the list until the rebuild, so the search can still find one that
  // an earlier fusion used up.
  if (removed.contains(chain->producer)) return;
  const MidOperation& producer = operations[chain->producer];
  const auto* step = compute_of(producer);
  if (step == nullptr || step->product || !whole_operands(*step)) return;
  const bool gelu = std::holds_alternative<Kernel::Gelu>(step->kernel.value);
  if (!gelu && !std::holds_alternative<Kernel::LayerNorm>(step->kernel.value)) return;

  const MidValueId v = chain->value;
  const bool same = same_storage(values[v.index], values[s.index]);
  if (!same) {
    // The producer computes in its first input's storage; moving that input
    // along the chain moves the computation with it.
    if (producer.inputs.empty() || chain->copies.empty()) return;
    // The first copy is later pointed at this input instead of the result, which works only if
    // both are laid out alike.
    if (!same_storage(values[producer.inputs[0].index], values[v.index])) return;
  }
  // This is where the fused kernel will run: the producer's own tiles if nothing moves, otherwise
  // the tiles at the end of the chain.
  const MidValue& computed = values[(same ? v : s).index];
  const MidValue& target = values[y.index];

  ZUR_LOG(Debug, kTarget, "considering direct FP8 output", zur_common::log::field("producer", producer.source),
          zur_common::log::field("consumer", cast_operation.source), zur_common::log::field("kernel", step->kernel),
          zur_common::log::field("input_layout", computed.tensor_type.format.layout),
          zur_common::log::field("output_layout", target.tensor_type.format.layout));

  if (computed.tile_offset != target.tile_offset || !is_row_major(computed.tensor_type.format.layout.order)) return;
  std::optional<layout::Layout> written = computed.tensor_type.format.layout;
  if (!is_row_major(target.tensor_type.format.layout.order)) {
    written = computed.tensor_type.fp8_producer_layout(target.tensor_type.format);
    if (!written) return;
  }
  // Build the value the kernel would write, in the target's precision, and require the target's
  // exact placement, since no copy follows to correct it.
  MidValue as_written = computed;
  as_written.tensor_type.format = layout::TensorFormat{target.tensor_type.format.precision, std::move(*written)};
  if (!same_storage(as_written, target)) return;
  if (!quad_rows(computed.tensor_type)) return;

  // Nothing between may overwrite the producer's inputs or the chain's storage.
  std::set<MidValueId> groups;
  for (const MidValueId input : producer.inputs) groups.insert(values[input.index].storage_group);
  for (const std::size_t c : chain->copies) groups.insert(values[operations[c].results[0].index].storage_group);
  const std::set<std::size_t> copies(chain->copies.begin(), chain->copies.end());
  for (std::size_t k = chain->producer + 1; k < i; ++k) {
    if (copies.contains(k)) continue;
    // Only direct results are compared with the groups and a repeat's body is not searched, so a
    // repeat in between ends the attempt.
    if (std::holds_alternative<MidRepeat>(operations[k].kind.value)) return;
    for (const MidValueId result : operations[k].results) {
      if (groups.contains(values[result.index].storage_group)) return;
    }
  }

  MidOperation fused = producer;
  fused.results = {y};
  // Only the moved first input is set here; a layer norm gets its scale and bias appended below,
  // in their original order.
  if (!same) fused.inputs = {s};
  fused.kind = {Primitive{Primitive::Compute{
      .kernel = step->kernel, .operands = step->operands, .product = std::nullopt, .output_aliases = {}}}};

  // New values go into a scratch list so that a later refusal leaves no stray entries behind.
  std::vector<MidValue> working = values;
  std::vector<MidOperation> insertions;
  if (!same && !gelu) {
    // The scale and the bias follow the normalised rows to their new tiles.
    if (producer.inputs.size() != 3 || !whole_rows(values[s.index].tensor_type)) return;
    for (const std::size_t position : {std::size_t{1}, std::size_t{2}}) {
      const MidValueId g = producer.inputs[position];
      auto tiling =
          implementation::pointwise_input_tiling(values[g.index].tensor_type.shape, values[s.index].tensor_type);
      if (!tiling) return;
      MidValue moved = values[g.index];
      moved.tensor_type.format.layout.tiling = std::move(*tiling);
      moved.tile_offset = computed.tile_offset;
      if (same_storage(values[g.index], moved)) {
        fused.inputs.push_back(g);
        continue;
      }
      // Ids are positions in the value list, so with 40 values the moved one gets id 40. It also
      // starts a storage group of its own, which keeps it apart from the original operand.
      moved.id = MidValueId{static_cast<std::uint32_t>(working.size())};
      moved.storage_group = moved.id;
      working.push_back(moved);
      insertions.push_back(direct_retile(producer.source, values[g.index], moved));
      fused.inputs.push_back(moved.id);
    }
  }

  const auto before = plus(cycles_of(producer, values), cycles_of(cast_operation, values));
  std::optional<std::uint64_t> after = cycles_of(fused, working);
  for (const MidOperation& insertion : insertions) after = plus(after, cycles_of(insertion, working));
  // A missing estimate counts as no gain, and a tie keeps the separate operations.
  if (!before || !after || *after >= *before) return;

  const std::size_t p = chain->producer;
  const MidValueId moved_input = producer.inputs.empty() ? MidValueId{} : producer.inputs[0];
  // The move replaces the storage that computed and target refer to, so neither may be used after
  // this line.
  values = std::move(working);
  if (!insertions.empty()) inserted.insert_or_assign(i, std::move(insertions));
  if (same) {
    removed.insert(chain->copies.begin(), chain->copies.end());
  } else {
    // The chain lists the copy nearest the cast first, so its last entry is the one that read the
    // producer's result. Pointing it at the producer's input makes the chain carry the data to s
    // before the computation instead of after it.
    operations[chain->copies.back()].inputs[0] = moved_input;
  }
  operations[i] = std::move(fused);
  removed.insert(p);
}

}  // namespace

// Compares placement, not identity: storage groups are left out, so two distinct buffers pass if
// they are laid out alike on the same tiles.
bool same_storage(const MidValue& a, const MidValue& b) {
  const layout::TensorFormat& x = a.tensor_type.format;
  const layout::TensorFormat& y = b.tensor_type.format;
  return a.tile_offset == b.tile_offset && x.precision == y.precision && x.layout.order == y.layout.order &&
         x.layout.memory_class == y.layout.memory_class &&
         implementation::same_distribution(a.tensor_type, b.tensor_type);
}

// Walks from a value back to the first operation that is more than a pass-through, and returns it
// with the value it made and the copies passed, nearest the reader first. The result is none if a
// value on the way has no single-result maker before the limit, as with a region input.
std::optional<ProducerChain> producer_through_copies(MidValueId value, std::span<const MidOperation> operations,
                                                     std::size_t limit, std::span<const MidValue> values,
                                                     bool keep_storage) {
  limit = std::min(limit, operations.size());
  ProducerChain chain;
  while (true) {
    std::optional<std::size_t> found;
    for (std::size_t k = limit; k-- > 0;) {
      if (operations[k].results.size() == 1 && operations[k].results[0] == value) {
        found = k;
        break;
      }
    }
    if (!found) return std::nullopt;
    const MidOperation& operation = operations[*found];
    const Primitive::Copy* copy = copy_of(operation);
    // Offsets or a view can change which elements a copy delivers, so such a copy ends the walk
    // and counts as the producer.
    const bool pass_through = (copy != nullptr && copy->mapping.offsets.empty() && !copy->mapping.view) ||
                              std::holds_alternative<op::ConversionPlan>(operation.kind.value);
    bool step = pass_through && operation.inputs.size() == 1;
    if (step) {
      const MidValue& result = values[value.index];
      const MidValue& source = values[operation.inputs[0].index];
      // A conversion that changes precision fails this test and therefore becomes the producer
      // itself.
      step = result.tensor_type.shape == source.tensor_type.shape &&
             result.tensor_type.format.precision == source.tensor_type.format.precision &&
             (!keep_storage || same_storage(result, source));
    }
    // A step already walked means the copies form a cycle: no producer.
    if (step && std::find(chain.copies.begin(), chain.copies.end(), *found) != chain.copies.end()) return std::nullopt;
    if (!step) {
      chain.producer = *found;
      chain.value = value;
      return chain;
    }
    chain.copies.push_back(*found);
    value = operation.inputs[0];
  }
}

// AddLayerNorm needs both operands in the output's type, BiasGelu only a bias along the last
// dimension: for an output of 2 x 128 x 768, a bias of 768 or 1 x 1 x 768 passes, one of 128 x 768
// does not.
bool compatible_fusion(const op::TileKernelSpec& kernel, const layout::TensorType& first,
                       const layout::TensorType& second, const layout::TensorType& output) {
  if (first != output) return false;
  if (!is_f16(output.format.precision) || !is_f16(second.format.precision)) return false;
  if (!is_row_major(output.format.layout.order)) return false;
  if (std::holds_alternative<Kernel::AddLayerNorm>(kernel.value)) return second == output;
  if (!std::holds_alternative<Kernel::BiasGelu>(kernel.value)) return false;
  const auto& bias = second.shape.dims;
  const auto& dims = output.shape.dims;
  if (bias.empty() || dims.empty() || bias.back() != dims.back()) return false;
  return std::all_of(bias.begin(), bias.end() - 1, [](std::uint32_t d) { return d == 1; });
}

bool fuse_fp8_outputs(std::vector<MidOperation>& operations, std::vector<MidValue>& values,
                      std::span<const MidValueId> outputs) {
  Fp8Scan scan{.operations = operations, .values = values, .outputs = outputs, .removed = {}, .inserted = {}};
  for (std::size_t i = 0; i < operations.size(); ++i) scan.consider(i);
  // Each successful fusion removes its producer, so an empty set proves that nothing changed.
  if (scan.removed.empty()) return false;

  std::vector<MidOperation> rebuilt;
  rebuilt.reserve(operations.size());
  for (std::size_t k = 0; k < operations.size(); ++k) {
    // Insertions go in before the operation at the same old position, so the retiled scale and
    // bias exist when the fused layer norm runs.
    if (auto found = scan.inserted.find(k); found != scan.inserted.end()) {
      for (MidOperation& insertion : found->second) rebuilt.push_back(std::move(insertion));
    }
    if (!scan.removed.contains(k)) rebuilt.push_back(std::move(operations[k]));
  }
  operations = std::move(rebuilt);
  return true;
}

bool fuse_region(std::vector<MidOperation>& operations, std::vector<MidValue>& values,
                 std::span<const MidValueId> outputs) {
  // The FP8 pass rebuilds the operation list, so it has to finish before the position tables below
  // are built.
  bool changed = fuse_fp8_outputs(operations, values, outputs);
  for (MidOperation& operation : operations) {
    if (auto* loop = std::get_if<MidRepeat>(&operation.kind.value)) {
      // The recursive call stands left of the or, so it runs even if something has already
      // changed. A body's yields play the part of its outputs.
      changed = fuse_region(loop->body.operations, values, loop->body.yields) || changed;
    }
  }

  std::map<MidValueId, std::size_t> producers;
  std::map<MidValueId, std::set<std::size_t>> readers;
  for (std::size_t k = 0; k < operations.size(); ++k) {
    for (const MidValueId result : operations[k].results) producers[result] = k;
    for (const MidValueId read : operations[k].read_values()) readers[read].insert(k);
  }
  // An output that one operation also consumes thus has two readers and fails the single-reader
  // test below, which keeps it from being fused away.
  for (const MidValueId output : outputs) readers[output].insert(kOutputReader);

  std::set<std::size_t> removed;
  for (std::size_t j = 0; j < operations.size(); ++j) {
    const MidOperation& consumer = operations[j];
    const auto* step = compute_of(consumer);
    if (step == nullptr || step->product) continue;
    std::optional<Kernel> fused_kernel;
    if (std::holds_alternative<Kernel::Gelu>(step->kernel.value)) fused_kernel = Kernel{Kernel::BiasGelu{}};
    if (std::holds_alternative<Kernel::LayerNorm>(step->kernel.value)) fused_kernel = Kernel{Kernel::AddLayerNorm{}};
    if (!fused_kernel || !whole_operands(*step) || consumer.inputs.empty()) continue;
    const MidValueId x = consumer.inputs[0];
    const auto made = producers.find(x);
    if (made == producers.end() || made->second >= j) continue;
    const std::size_t p = made->second;
    if (readers[x].size() != 1) continue;
    const MidOperation& addition = operations[p];
    const auto* add_step = compute_of(addition);
    if (add_step == nullptr || !std::holds_alternative<Kernel::Add>(add_step->kernel.value) || add_step->product ||
        add_step->operands.size() != 2 || !whole_operands(*add_step) || addition.inputs.size() != 2) {
      continue;
    }
    if (consumer.results.size() != 1) continue;
    const MidValue& r = values[consumer.results[0].index];
    const MidValue& u = values[addition.inputs[0].index];
    const MidValue& s = values[addition.inputs[1].index];
    const MidValue& sum = values[x.index];
    // First addend, sum and result must share type and rotation, so the fused kernel works on the
    // same tiles and shards as both originals did.
    if (u.tensor_type != r.tensor_type || u.tile_offset != r.tile_offset) continue;
    if (!is_f16(r.tensor_type.format.precision) || !is_row_major(r.tensor_type.format.layout.order)) continue;
    if (sum.tensor_type != r.tensor_type || sum.tile_offset != u.tile_offset) continue;
    if (!compatible_fusion(*fused_kernel, u.tensor_type, s.tensor_type, r.tensor_type)) continue;
    const bool add_layer_norm = std::holds_alternative<Kernel::AddLayerNorm>(fused_kernel->value);
    // A BiasGelu bias may sit at another rotation; the second addend of AddLayerNorm may not.
    if (add_layer_norm && s.tile_offset != u.tile_offset) continue;

    // Fusing delays the addition from p to j. Only copies and precision-keeping conversions may
    // lie between, and none may write to the storage of either addend or the sum, since the
    // addends are now read later.
    bool clear = true;
    for (std::size_t k = p + 1; k < j && clear; ++k) {
      const MidOperation& between = operations[k];
      const auto* plan = std::get_if<op::ConversionPlan>(&between.kind.value);
      const bool passes = copy_of(between) != nullptr ||
                          (plan != nullptr && plan->input.format.precision == plan->output.format.precision);
      if (!passes) clear = false;
      for (const MidValueId result : between.results) {
        const MidValueId group = values[result.index].storage_group;
        if (group == u.storage_group || group == s.storage_group || group == sum.storage_group) clear = false;
      }
    }
    if (!clear) continue;

    MidOperation fused = consumer;
    fused.inputs = {addition.inputs[0], addition.inputs[1]};
    // The two addends take the place of the sum: a layer norm reading sum, scale and bias now
    // reads first addend, second addend, scale and bias.
    fused.inputs.insert(fused.inputs.end(), consumer.inputs.begin() + 1, consumer.inputs.end());
    std::vector<std::pair<std::size_t, std::size_t>> aliases;
    for (std::size_t k = 0; k < fused.inputs.size(); ++k) {
      const MidValue& input = values[fused.inputs[k].index];
      // The pair (0, k) ties result 0 to the first input that has both its storage group and its
      // type; later matches are not recorded.
      if (input.storage_group == r.storage_group && input.tensor_type == r.tensor_type) {
        aliases.emplace_back(0, k);
        break;
      }
    }
    fused.kind = {Primitive{Primitive::Compute{.kernel = *fused_kernel,
                                               .operands = std::vector<OperandWindow>(fused.inputs.size()),
                                               .product = std::nullopt,
                                               .output_aliases = std::move(aliases)}}};

    const auto before = plus(cycles_of(addition, values), cycles_of(consumer, values));
    const auto after = cycles_of(fused, values);
    if (!before || !after || *after >= *before) continue;
    operations[j] = std::move(fused);
    // The addition is only marked; erasing it now would shift the positions stored in the two
    // tables.
    removed.insert(p);
    changed = true;
  }

  if (!removed.empty()) {
    std::vector<MidOperation> kept;
    kept.reserve(operations.size() - removed.size());
    for (std::size_t k = 0; k < operations.size(); ++k) {
      if (!removed.contains(k)) kept.push_back(std::move(operations[k]));
    }
    operations = std::move(kept);
  }
  return changed;
}

std::optional<MidProgram> with_elementwise_fusions(const MidProgram& program) {
  MidProgram candidate = program;
  // Both passes run before the test, since a short-circuit or would skip the second once the first
  // had changed something.
  const bool residual = residual::fuse(candidate.operations, candidate.values, candidate.outputs);
  const bool region = fuse_region(candidate.operations, candidate.values, candidate.outputs);
  if (!residual && !region) return std::nullopt;

  // Local gains do not prove a gain overall, so both programs are analysed in full and the fused
  // one must be strictly cheaper. A failed analysis of either drops all fusions.
  const auto old_estimate = estimate::mid::analyze(program, {});
  if (!old_estimate) return std::nullopt;
  const auto new_estimate = estimate::mid::analyze(candidate, {});
  if (!new_estimate || new_estimate->estimated_cycles >= old_estimate->estimated_cycles) return std::nullopt;
  candidate.estimated_cycles = new_estimate->estimated_cycles;
  candidate.estimated_exchange_cycles = new_estimate->estimated_exchange_cycles;
  candidate.peak_memory = new_estimate->peak_memory;
  return candidate;
}

}  // namespace zur_codegen::mid::elementwise
