/*
 * Shortens chains of copies and finds batches of independent copies or sums. Composing is one
 * forward pass: each copy looks back through a table of recent copy producers, takes over the
 * mapping of a producer whose result it alone reads, and marks that producer for removal after the
 * pass. The prefix counts share one template, which grows read and write sets of storage keys and
 * stops at the first clash.
 */
#include "zur-codegen/mid/copy.hpp"

#include <map>
#include <optional>
#include <set>
#include <variant>

#include "zur-common/checked.hpp"
#include "zur-common/error.hpp"

namespace zur_codegen::mid::copy {

namespace {

using primitive::CoordinateMapping;
using primitive::Primitive;

// What a copy-like operation contributes to a chain.
struct CopyStep {
  CoordinateMapping mapping;
  bool reuse_local = false;
};

// A `Copy` primitive as it stands, a conversion as an identity copy that may
// not reuse local storage; nothing for every other operation.
std::optional<CopyStep> copy_step(const MidOperation& operation) {
  if (const auto* step = std::get_if<Primitive>(&operation.kind.value)) {
    if (const auto* copy = std::get_if<Primitive::Copy>(&step->value)) return CopyStep{copy->mapping, copy->reuse_local};
    return std::nullopt;
  }
  if (std::holds_alternative<op::ConversionPlan>(operation.kind.value)) return CopyStep{};
  return std::nullopt;
}

// Whether the blocks of an order run along the matrix (true) or its
// transpose (false); none for orders without that notion.
std::optional<bool> block_orientation(const layout::ElementOrder& order) {
  using layout::AmpOrder;
  if (const auto* block = std::get_if<layout::ElementOrder::BlockMajor>(&order.value)) {
    return std::holds_alternative<layout::BlockMajorOrder::Matrix>(block->order.value);
  }
  if (const auto* amp = std::get_if<layout::ElementOrder::Amp>(&order.value)) {
    // The two output orders give no answer, so they never match another order by orientation.
    switch (amp->order) {
      case AmpOrder::TransposedLeft:
        return true;
      case AmpOrder::Left:
      case AmpOrder::TransposedRight:
        return false;
      case AmpOrder::Output:
      case AmpOrder::TransposedOutput:
        return std::nullopt;
    }
  }
  return std::nullopt;
}

bool is_f32(const layout::Precision& precision) {
  return std::holds_alternative<layout::Precision::F32>(precision.value);
}

// Whether a chain source -> middle -> result may drop the middle value when
// `producer` made the middle one.
bool element_types_allow(const CoordinateMapping& producer, const layout::TensorType& source,
                         const layout::TensorType& middle, const layout::TensorType& result) {
  // The merged step becomes a plain Copy, so its two ends must already agree in precision.
  if (source.format.precision != result.format.precision) return false;
  const auto& middle_layout = middle.format.layout;
  // Used for views and as the last resort: with 2 replicas in the middle, a result with 2 passes
  // and one with 4 does not.
  const bool fewer_replicas = result.format.layout.tiling.replicas <= middle_layout.tiling.replicas;
  if (producer.view) return fewer_replicas;
  if (source.format.layout.order == middle_layout.order) return true;
  const auto source_orientation = block_orientation(source.format.layout.order);
  const auto middle_orientation = block_orientation(middle_layout.order);
  // A reordering between blocks of the same orientation, such as TransposedLeft to Matrix block
  // order, is accepted whatever the replica counts. F32 sources do not get this allowance and fall
  // through to the replica test.
  if (!is_f32(source.format.precision) && middle.format.precision == source.format.precision && source_orientation &&
      middle_orientation && *source_orientation == *middle_orientation) {
    return true;
  }
  return fewer_replicas;
}

// Checks each operation against the earlier ones only, so an operation whose own input and result
// share a key is no conflict by itself. With keys 0, 1 and 2, a copy 0 to 1 followed by 0 to 2
// counts two, while 0 to 1 followed by 1 to 2 stops at one.
template <class IsMember>
std::size_t independent_prefix(std::span<const MidOperation> operations, bool stop_at_source_change,
                               std::span<const std::uint32_t> keys, IsMember is_member) {
  if (operations.empty()) return 0;
  const auto key = [&](MidValueId id) {
    ZUR_ASSERT(id.index < keys.size());
    return keys[id.index];
  };
  const auto& first_source = operations.front().source;
  std::set<std::uint32_t> read;
  std::set<std::uint32_t> written;
  std::size_t count = 0;
  for (const MidOperation& operation : operations) {
    if (!is_member(operation)) break;
    if (stop_at_source_change && operation.source != first_source) break;
    bool conflict = false;
    for (MidValueId id : operation.inputs) conflict = conflict || written.contains(key(id));
    for (MidValueId id : operation.results) {
      conflict = conflict || read.contains(key(id)) || written.contains(key(id));
    }
    if (conflict) break;
    for (MidValueId id : operation.inputs) read.insert(key(id));
    for (MidValueId id : operation.results) written.insert(key(id));
    ++count;
  }
  return count;
}

template <class Alternative>
bool is_primitive(const MidOperation& operation) {
  return primitive_of<Alternative>(operation) != nullptr;
}

}  // namespace

void compose(std::vector<MidOperation>& operations, std::span<const MidValue> values,
             std::span<const MidValueId> outputs) {
  std::vector<std::uint64_t> uses(values.size(), 0);
  const auto use = [&](MidValueId id) {
    if (id.index < uses.size()) uses[id.index] = zur_common::saturating_add<std::uint64_t>(uses[id.index], 1);
  };
  for (const MidOperation& operation : operations) {
    for (MidValueId id : operation.read_values()) use(id);
  }
  for (MidValueId id : outputs) use(id);
  const auto type_of = [&](MidValueId id) -> const layout::TensorType& { return values[id.index].tensor_type; };

  std::map<MidValueId, std::size_t> producers;
  std::set<std::size_t> removed;
  for (std::size_t index = 0; index < operations.size(); ++index) {
    MidOperation& operation = operations[index];
    std::optional<CopyStep> current = copy_step(operation);
    if (!current) {
      // A different kind of operation ends every open chain: merging across it would move the read
      // of the source past whatever it writes.
      producers.clear();
      continue;
    }
    if (operation.inputs.size() != 1 || operation.results.size() != 1) continue;
    const MidValueId result = operation.results[0];
    if (result.index >= values.size()) continue;

    MidValueId middle = operation.inputs[0];
    // Exactly one use means this copy is the sole reader, so the middle value can vanish. The
    // counts stay right after a merge because this copy's read of the source replaces the removed
    // producer's read.
    while (middle.index < values.size() && uses[middle.index] == 1) {
      const auto found = producers.find(middle);
      if (found == producers.end()) break;
      const MidOperation& producer = operations[found->second];
      const MidValueId source = producer.inputs[0];
      if (source.index >= values.size()) break;
      const std::optional<CopyStep> earlier = copy_step(producer);
      ZUR_ASSERT(earlier.has_value());
      if (!element_types_allow(earlier->mapping, type_of(source), type_of(middle), type_of(result))) break;
      auto mapping = CoordinateMapping::compose(earlier->mapping, current->mapping, type_of(source).shape,
                                                type_of(middle).shape, type_of(result).shape);
      if (!mapping) break;

      removed.insert(found->second);
      // The operation turns into a Copy even if it was a conversion, and local reuse survives only
      // if both steps allowed it. Its old estimates no longer apply and are reset to zero.
      current = CopyStep{std::move(*mapping), current->reuse_local && earlier->reuse_local};
      operation.inputs[0] = source;
      operation.kind.value = Primitive{Primitive::Copy{current->mapping, current->reuse_local}};
      operation.estimated_cycles = 0;
      operation.estimated_exchange_cycles = 0;
      middle = source;
    }
    // Recorded after merging, so a later copy sees the shortened form: for a to b to c to d, the
    // second copy becomes a to c and the third then a to d.
    producers[result] = index;
  }

  // Removal waits until the pass is over because the producer table holds positions in the list.
  if (removed.empty()) return;
  std::vector<MidOperation> kept;
  kept.reserve(operations.size() - removed.size());
  for (std::size_t index = 0; index < operations.size(); ++index) {
    if (!removed.contains(index)) kept.push_back(std::move(operations[index]));
  }
  operations = std::move(kept);
}

std::size_t independent_copy_prefix(std::span<const MidOperation> operations, bool stop_at_source_change,
                                    std::span<const std::uint32_t> keys) {
  return independent_prefix(operations, stop_at_source_change, keys, is_primitive<Primitive::Copy>);
}

std::size_t independent_sum_prefix(std::span<const MidOperation> operations, bool stop_at_source_change,
                                   std::span<const std::uint32_t> keys) {
  return independent_prefix(operations, stop_at_source_change, keys, is_primitive<Primitive::Sum>);
}

}  // namespace zur_codegen::mid::copy
