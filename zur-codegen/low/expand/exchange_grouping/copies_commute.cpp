/*
 * Looks for a single byte that a copy and an exchange both touch, at least one of them writing it,
 * and answers true when there is none. The copies are resolved first and their root shards
 * registered in a map, then the exchange views that live on those roots are attached to them.
 * Finally each copy's read side and write side are tested against the views on the same root. A
 * view's traversal is kept with the view, so later footprints on that root reuse it.
 */
#include "zur-codegen/low/expand/exchange_grouping/copies_commute.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <variant>
#include <vector>

#include "zur-codegen/low/expand/copies/view_byte_traversal.hpp"
#include "zur-codegen/low/expand/span_order.hpp"
#include "zur-common/error.hpp"

namespace zur_codegen::low::expand::exchange_grouping {
namespace {

using graph::BlockValueId;
using storage::traversal::ByteTraversal;

// One view an exchange reads or writes; its traversal is built on first use.
struct ExchangeAccess {
  const graph::ShardView* view;
  copy::CopyOrder order;
  bool write;
  std::optional<ByteTraversal> traversal;
};

// The bytes one side of a copy touches: `rows` rows of `row_bytes` bytes,
// `stride` bytes apart from `offset` on.
struct Footprint {
  BlockValueId shard;
  std::uint64_t offset;
  std::uint64_t rows;
  std::uint64_t row_bytes;
  std::uint64_t stride;
  bool write;
};

// The shard owning the storage: aliases followed, at most one step more than
// there are shards.
BlockValueId root_of(const TileGraphBuilder& builder, BlockValueId shard) {
  // The bound makes the walk end even if aliases form a cycle. A chain through all n shards needs
  // n - 1 hops and one more pass to see the owner, which fits within the n + 1 passes allowed.
  for (std::size_t step = 0; step <= builder.values.size(); ++step) {
    ZUR_ASSERT(shard.index < builder.values.size(), "a shard id outside the shard table");
    const auto& definition = builder.values[shard.index].definition.value;
    if (const auto* alias = std::get_if<graph::ShardDefinition::Alias>(&definition)) {
      shard = alias->target;
    } else if (const auto* writable = std::get_if<graph::ShardDefinition::WritableAlias>(&definition)) {
      shard = writable->target;
    } else {
      break;
    }
  }
  return shard;
}

const copy::CopyOperation<BlockValueId>& copy_of(const TileGraphBuilder& builder,
                                                 const graph::BlockOperation& operation) {
  const auto* entry = std::get_if<graph::BlockOperation::Copy>(&operation.value);
  ZUR_ASSERT(entry != nullptr, "only copies are tested for commuting with exchanges");
  ZUR_ASSERT(entry->copy.index < builder.copies.size(), "a copy id outside the copy table");
  return builder.copies[entry->copy.index];
}

// The source side (read) and the destination side (write) of a copy.
std::array<Footprint, 2> footprints(const copy::CopyOperation<BlockValueId>& copy) {
  // A copy without a strided pattern is a single row of all its bytes with stride 0, so both kinds
  // go through the same overlap test.
  std::uint64_t rows = 1, row_bytes = copy.bytes, source_stride = 0, destination_stride = 0;
  if (const auto* strided = std::get_if<copy::CopyPattern::Strided>(&copy.pattern.value)) {
    rows = strided->rows;
    row_bytes = strided->row_bytes;
    source_stride = strided->source_stride;
    destination_stride = strided->destination_stride;
  }
  return {Footprint{copy.source, copy.source_offset, rows, row_bytes, source_stride, false},
          Footprint{copy.destination, copy.destination_offset, rows, row_bytes, destination_stride, true}};
}

// Whether the span [o, o + n) meets a row of the footprint.
bool meets(const Footprint& f, std::uint64_t o, std::uint64_t n) {
  // With stride 0 the rows all lie on the same bytes, so testing one is enough. This branch also
  // keeps the division below from seeing a zero stride.
  if (f.stride == 0) return o + n > f.offset && o < f.offset + f.row_bytes;
  // The first row ending after o.
  const std::uint64_t k = o < f.offset + f.row_bytes ? 0 : (o - f.offset - f.row_bytes) / f.stride + 1;
  // If the first row ending after o does not start before the span's end, no later row does. With
  // offset 100, row_bytes 8, stride 32 and 4 rows, the span [110, 120) gives k = 1, whose row
  // starts at 132, so they do not meet; [110, 140) does reach it.
  return k < f.rows && f.offset + k * f.stride < o + n;
}

std::expected<bool, ExpansionError> view_meets(const TileGraphBuilder& builder, ExchangeAccess& access,
                                               const Footprint& footprint) {
  // Building waits until a footprint is really compared with this view, so a storage error
  // surfaces only for views that need testing.
  if (!access.traversal) {
    const graph::ShardView& view = *access.view;
    ZUR_ASSERT(view.shard.index < builder.values.size(), "an exchange view names a shard outside the shard table");
    auto traversal = copies::view_byte_traversal(builder.values[view.shard.index], view, access.order);
    if (!traversal) return std::unexpected(ExpansionError{ExpansionError::Storage{traversal.error()}});
    access.traversal = std::move(*traversal);
  }
  // An empty copy touches nothing, but `meets` alone would not say so: a row of 0 bytes at offset
  // 5 lies strictly inside the span [0, 10) and would count as a hit. The check follows the
  // traversal, so a bad view is still reported for an empty copy.
  if (footprint.rows == 0 || footprint.row_bytes == 0) return false;
  auto spans = access.traversal->spans();
  while (const auto span = spans.next()) {
    // Zero-length spans are skipped for the same reason: one at 5 would pass the comparisons
    // against a row covering [0, 10).
    if (span->length > 0 && meets(footprint, span->offset, span->length)) return true;
  }
  return false;
}

}  // namespace

std::expected<bool, ExpansionError> copies_commute(const TileGraphBuilder& builder,
                                                   std::span<const graph::BlockOperation> copies,
                                                   std::span<const graph::LogicalExchange> exchanges) {
  // These point into the builder's copy table, and the accesses below point into `exchanges`; both
  // must stay unchanged during the call.
  std::vector<const copy::CopyOperation<BlockValueId>*> resolved;
  std::map<BlockValueId, std::vector<ExchangeAccess>> accesses;
  for (const graph::BlockOperation& operation : copies) {
    const auto& copy = copy_of(builder, operation);
    resolved.push_back(&copy);
    // Indexing creates an empty list, which marks the root as touched by a copy. This has to be
    // finished before any exchange view is added.
    accesses[root_of(builder, copy.source)];
    accesses[root_of(builder, copy.destination)];
  }
  const auto add = [&](const graph::ShardView& view, copy::CopyOrder order, bool write) {
    // A view on a root that no copy touches cannot conflict, so it is dropped here and its
    // traversal is never built.
    const auto found = accesses.find(root_of(builder, view.shard));
    if (found != accesses.end()) found->second.push_back(ExchangeAccess{&view, order, write, std::nullopt});
  };
  for (const graph::LogicalExchange& exchange : exchanges) {
    const copy::CopyOrder order = span_order(exchange, builder.values);
    add(exchange.source, order, false);
    for (const graph::ShardView& destination : exchange.destinations) add(destination, order, true);
  }

  for (const auto* copy : resolved) {
    for (const Footprint& side : footprints(*copy)) {
      for (ExchangeAccess& access : accesses.at(root_of(builder, side.shard))) {
        // Two reads of the same bytes may happen in either order; pairs with a write on one side
        // or both are tested.
        if (!access.write && !side.write) continue;
        auto met = view_meets(builder, access, side);
        if (!met) return std::unexpected(met.error());
        if (*met) return false;
      }
    }
  }
  return true;
}

}  // namespace zur_codegen::low::expand::exchange_grouping
