/*
 * Walks the source's bytes and those of every destination in step and emits a transfer for each
 * run that none of them breaks. Each walk is a traversal of spans within a shard, and a cursor per
 * destination remembers how much of its current span is left. For each cut, all cursors are first
 * looked at to find the shortest remaining length, then all are advanced by exactly that length.
 * Bytes are paired purely by their position in the walks, so these must share one order and one
 * total length.
 */
#include "zur-codegen/exchange/prepare_transfer.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

#include "zur-codegen/low/expand/span_order.hpp"
#include "zur-codegen/storage/traversal/build_traversal.hpp"
#include "zur-codegen/storage/traversal/panel_traversal.hpp"
#include "zur-common/checked.hpp"
#include "zur-common/error.hpp"

namespace zur_codegen::exchange {
namespace {

using low::copy::CopyOrder;
using low::graph::BlockValue;
using low::graph::ShardView;
using storage::ByteSpan;
using storage::traversal::ByteTraversal;
using storage::traversal::SpanIter;
using E = ExchangeLoweringError;

// A multiple of four, so capping a run at this size cannot by itself break the whole-word check.
constexpr std::uint32_t kMaxTransferBytes = kMaxTransferWords * 4;

const BlockValue& shard_of(const low::LowProgram& program, const ShardView& view) {
  // Checks just the index; `traversal_of` checks that the entry found there carries the id the
  // view asked for.
  ZUR_ASSERT(view.shard.index < program.graph->values.size(), "an exchange view names a shard outside the shard table");
  return program.graph->values[view.shard.index];
}

std::expected<std::uint32_t, E> address_of(const place::Placement& placement, const BlockValue& shard) {
  const auto at = placement.addresses.find(shard.id);
  if (at == placement.addresses.end()) return std::unexpected(E::unplaced_shard());
  return at->second;
}

// The view's bytes in its shard, walked in `order`.
std::expected<ByteTraversal, E> traversal_of(const BlockValue& shard, const ShardView& view, CopyOrder order) {
  if (shard.id != view.shard) return std::unexpected(E::storage(storage::StorageError::wrong_shard()));
  const storage::ShardStorage bytes{shard.tensor_type.format, shard.extents};
  auto traversal = order == CopyOrder::Panels
                       ? storage::traversal::panel_byte_traversal(bytes, view.extents)
                       : storage::traversal::byte_traversal(bytes, view.extents, order == CopyOrder::Physical);
  if (!traversal) return std::unexpected(E::storage(std::move(traversal).error()));
  return std::move(*traversal);
}

struct Destination {
  std::uint16_t tile = 0;
  std::uint32_t base = 0;
  ByteTraversal traversal;
};

// One destination's walk, holding the span it is inside of so the next cut
// can look at it before consuming it.
class DestinationCursor {
 public:
  // Keeps a pointer, so the destination must outlive the cursor and stay where it is.
  explicit DestinationCursor(const Destination& destination)
      : destination_(&destination), spans_(destination.traversal.spans()) {}

  // The span now being filled; none once the destination is full.
  std::optional<ByteSpan> peek() {
    // Fetches a span only when none is held, so repeated calls return the same one until `take`
    // has used it up.
    if (!current_) current_ = spans_.next();
    return current_;
  }

  // Where the next word lands, before consuming `bytes` of the current span.
  std::expected<TransferDestination, E> take(std::uint32_t bytes) {
    // Needs a span held by `peek` with at least `bytes` left, or the length below would wrap. With
    // base 0x2000 and a span at offset 16 of length 24, taking 8 returns 0x2010 and leaves offset
    // 24, length 16.
    const auto address = zur_common::checked_add(destination_->base, current_->offset);
    const auto offset = zur_common::checked_add(current_->offset, bytes);
    if (!address || !offset) return std::unexpected(E::overflow());
    current_->offset = *offset;
    current_->length -= bytes;
    // Dropping the used-up span makes the next `peek` advance; a span of length zero left here
    // would make the next cut zero bytes long and fail it.
    if (current_->length == 0) current_.reset();
    return TransferDestination{destination_->tile, *address};
  }

 private:
  const Destination* destination_;
  SpanIter spans_;
  std::optional<ByteSpan> current_;
};

std::expected<std::vector<Destination>, E> destinations_of(const low::LowProgram& program,
                                                           const place::Placement& placement,
                                                           const low::graph::LogicalExchange& exchange,
                                                           CopyOrder order) {
  std::vector<Destination> destinations;
  destinations.reserve(exchange.destinations.size());
  for (const ShardView& view : exchange.destinations) {
    const BlockValue& shard = shard_of(program, view);
    // Only destinations are held to this; the source's definition is not checked.
    if (std::holds_alternative<low::graph::ShardDefinition::Alias>(shard.definition.value)) {
      return std::unexpected(E::invalid_destination());
    }
    auto base = address_of(placement, shard);
    if (!base) return std::unexpected(base.error());
    auto traversal = traversal_of(shard, view, order);
    if (!traversal) return std::unexpected(traversal.error());
    destinations.push_back(Destination{shard.tile, *base, std::move(*traversal)});
  }
  return destinations;
}

}  // namespace

std::expected<std::vector<PendingTransfer>, ExchangeLoweringError> prepare_transfer(
    const low::LowProgram& program, const place::Placement& placement, const low::graph::LogicalExchange& exchange) {
  const BlockValue& source = shard_of(program, exchange.source);
  // One order serves the source and all destinations, because the nth byte of one walk is sent to
  // the nth byte of the others.
  const CopyOrder order = low::expand::span_order(exchange, program.graph->values);
  const auto source_base = address_of(placement, source);
  if (!source_base) return std::unexpected(source_base.error());

  auto destinations = destinations_of(program, placement, exchange, order);
  if (!destinations) return std::unexpected(destinations.error());
  // Without this, the loop below would emit transfers that nobody receives.
  if (destinations->empty()) return std::unexpected(E::size_mismatch());

  const auto source_traversal = traversal_of(source, exchange.source, order);
  if (!source_traversal) return std::unexpected(source_traversal.error());
  const std::uint64_t bytes = source_traversal->byte_len();
  for (const Destination& destination : *destinations) {
    // Comparing totals first refuses a mismatch before any cutting starts.
    if (destination.traversal.byte_len() != bytes) return std::unexpected(E::size_mismatch());
  }

  std::vector<DestinationCursor> cursors;
  cursors.reserve(destinations->size());
  // The cursors point into `destinations`, which must not grow or move from here on.
  for (const Destination& destination : *destinations) cursors.emplace_back(destination);

  std::vector<PendingTransfer> transfers;
  SpanIter source_spans = source_traversal->spans();
  while (const std::optional<ByteSpan> span = source_spans.next()) {
    // Only the offset is checked for alignment here. A length that is not whole words shows up at
    // the cut: a span of 6 bytes, if no destination cuts it, gives n = 6 and fails there.
    if (span->length == 0 || span->offset % 4 != 0) return std::unexpected(E::unaligned_payload());
    // Below the size cap, a source span of 40 bytes sent to one destination with a span of 40 and
    // another with spans of 16 and 24 is cut at 16, giving transfers of 4 and 6 words.
    for (std::uint32_t done = 0; done < span->length;) {
      std::uint32_t n = std::min(span->length - done, kMaxTransferBytes);
      // Looks without consuming, since n is not final until the last destination has been seen.
      for (DestinationCursor& cursor : cursors) {
        const std::optional<ByteSpan> next = cursor.peek();
        if (!next) return std::unexpected(E::size_mismatch());
        if (next->offset % 4 != 0) return std::unexpected(E::unaligned_payload());
        n = std::min(n, next->length);
      }
      // An empty destination span gives n = 0, which would leave `done` where it is and loop
      // forever.
      if (n == 0 || n % 4 != 0) return std::unexpected(E::unaligned_payload());

      const auto source_offset = zur_common::checked_add(span->offset, done);
      const auto source_address =
          source_offset ? zur_common::checked_add(*source_base, *source_offset) : std::nullopt;
      if (!source_address) return std::unexpected(E::overflow());

      PendingTransfer transfer;
      transfer.destinations.reserve(cursors.size());
      // n is at most the length left in each cursor's current span, as `take` requires, and every
      // cursor moves by the same n, which keeps the walks in step.
      for (DestinationCursor& cursor : cursors) {
        auto landing = cursor.take(n);
        if (!landing) return std::unexpected(landing.error());
        transfer.destinations.push_back(*landing);
      }
      transfer.source_addresses = {*source_address};
      transfer.source_shard = source.id.index;
      // Relative to the shard, not absolute: `prepare_phase` adds it to the base of each
      // iteration's block.
      transfer.source_offset = *source_offset;
      transfer.words = n / 4;
      transfer.source_tile = source.tile;
      transfer.width = ExchangeItemWidth::Word32;
      transfer.refresh_source_elements();
      transfers.push_back(std::move(transfer));
      done += n;
    }
  }
  // A destination that runs out early fails inside the loop; this catches one with bytes left
  // after the source has ended.
  for (DestinationCursor& cursor : cursors) {
    if (cursor.peek()) return std::unexpected(E::size_mismatch());
  }
  return transfers;
}

}  // namespace zur_codegen::exchange
