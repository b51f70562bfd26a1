/*
 * Builds up per-tile table sizes and event signatures for one exchange phase. Each connection
 * charges bytes and address rows to its destination and appends events to the signatures of both
 * ends, while the sender's bytes come in through a separate call. Order matters: the end of one
 * run is remembered per destination and decides whether the next run there needs a new address.
 */
#include "zur-codegen/estimate/exchange_storage/exchange_storage_phase.hpp"

#include <utility>

#include "zur-common/checked.hpp"
#include "zur-common/error.hpp"

namespace zur_codegen::estimate::exchange_storage {

namespace {

using zur_common::saturating_add;
using zur_common::saturating_mul;

// Table bytes per chunk and per address row.
constexpr std::uint64_t kChunkBytes = 8;
constexpr std::uint64_t kAddressBytes = 4;

// How one row of a connection cuts into chunks: a first chunk of at most the
// limit, then whole chunks of the limit, then the remainder.
struct RowChunks {
  std::uint64_t first = 0;
  std::uint64_t whole = 0;
  std::uint64_t limit = 0;
  std::uint64_t remainder = 0;
};

// Length 10 with limit 4 gives first 4, whole 1 and remainder 2; length 3 gives first 3 and
// nothing more. The limit must not be 0, which connection_rows asserts.
RowChunks cut_row(std::uint32_t length, std::uint32_t limit) {
  RowChunks cut;
  cut.limit = limit;
  cut.first = length < limit ? length : limit;
  cut.whole = (length - cut.first) / limit;
  cut.remainder = (length - cut.first) % limit;
  return cut;
}

// The events one row leaves in one tile's table. A tile that both sends and
// receives a chunk records its send, its receive and the address in turn.
struct RowEvents {
  std::uint16_t source;
  std::uint16_t destination;
  std::uint64_t destinations;
  bool sends;
  bool receives;

  Signature chunk(std::uint64_t bytes, bool fresh_address) const {
    Signature events;
    if (sends) events.append(send_event(destination, bytes, destinations));
    if (receives) {
      events.append(receive_event(source, bytes, destinations));
      events.append(address_event(fresh_address));
    }
    return events;
  }

  // Only the first chunk of a row can set up an address.
  Signature row(const RowChunks& cut, bool fresh_address) const {
    Signature events = chunk(cut.first, fresh_address).then(chunk(cut.limit, false).repeated(cut.whole));
    if (cut.remainder != 0) events = events.then(chunk(cut.remainder, false));
    return events;
  }
};

}  // namespace

ExchangeStoragePhase::ExchangeStoragePhase(std::uint16_t tile_count)
    : bytes(tile_count, 8),
      next_row(tile_count),
      signatures(tile_count),
      rows(tile_count, 0),
      shareable(tile_count, true) {}

void ExchangeStoragePhase::connection_rows(std::uint16_t source, std::uint16_t destination, RowKey key,
                                           std::uint32_t length, std::uint32_t count, std::uint32_t stride,
                                           std::uint64_t destinations, std::uint32_t chunk_limit) {
  ZUR_ASSERT(chunk_limit != 0, "a chunk limit of 0 bytes");
  ZUR_ASSERT(source < bytes.size() && destination < bytes.size(), "a connection outside the phase's tiles");
  // Leaves the remembered position as it was, and keeps count - 1 below from wrapping around.
  if (length == 0 || count == 0) return;
  const bool fresh = !next_row[destination] || *next_row[destination] != key;
  // A strided run sets a new address for every row after the first.
  const bool strided = stride != length;
  // Three rows of 16 bytes at stride 32, starting fresh, need 1 + 2 = 3 addresses; with a limit of
  // 8 they make 6 chunks, hence 48 + 12 = 60 bytes.
  const std::uint64_t addresses = (fresh ? 1 : 0) + (strided ? std::uint64_t{count} - 1 : 0);
  const std::uint64_t chunks = saturating_mul<std::uint64_t>(count, zur_common::div_ceil(length, chunk_limit));
  bytes[destination] = saturating_add(bytes[destination], saturating_add(saturating_mul(kChunkBytes, chunks),
                                                                         saturating_mul(kAddressBytes, addresses)));
  rows[destination] = saturating_add(rows[destination], addresses);

  const RowChunks cut = cut_row(length, chunk_limit);
  const std::uint64_t later_rows = std::uint64_t{count} - 1;
  // A tile sending to itself gets one combined sequence per chunk; appending all sends and then
  // all receives would give a different order of events.
  if (source == destination) {
    const RowEvents events{source, destination, destinations, true, true};
    // The first row stands apart because its address depends on the previous run, while that of
    // later rows depends only on the stride.
    signatures[source] = signatures[source].then(events.row(cut, fresh));
    if (later_rows != 0) signatures[source] = signatures[source].then(events.row(cut, strided).repeated(later_rows));
  } else {
    const RowEvents sent{source, destination, destinations, true, false};
    const RowEvents received{source, destination, destinations, false, true};
    // Sends record no address, so the flag has no effect and all rows repeat alike.
    signatures[source] = signatures[source].then(sent.row(cut, false).repeated(count));
    signatures[destination] = signatures[destination].then(received.row(cut, fresh));
    if (later_rows != 0) {
      signatures[destination] = signatures[destination].then(received.row(cut, strided).repeated(later_rows));
    }
  }
  // The end of the last row, not of a full stride: from offset 0, three 16-byte rows at stride 32
  // end at 2 × 32 + 16 = 80, and a run starting there in the same shard needs no new address.
  next_row[destination] = RowKey{key.shard, key.offset + later_rows * stride + length};
}

void ExchangeStoragePhase::send(std::uint16_t source, std::uint64_t chunks, std::uint64_t long_chunks) {
  ZUR_ASSERT(source < bytes.size(), "a sender outside the phase's tiles");
  bytes[source] = saturating_add(
      bytes[source], saturating_add(saturating_mul(kChunkBytes, chunks), saturating_mul(kAddressBytes, long_chunks)));
  rows[source] = saturating_add(rows[source], chunks);
}

// Moves the bytes out, so the phase must not take further records afterwards.
std::vector<std::uint64_t> ExchangeStoragePhase::finish() && {
  std::vector<std::uint64_t> out = std::move(bytes);
  for (std::uint64_t& b : out) b = round_up_to_8(b);
  return out;
}

std::uint64_t round_up_to_8(std::uint64_t bytes) {
  // 13 bytes become 2 × 8 = 16, and 16 stay 16.
  return saturating_mul<std::uint64_t>(zur_common::div_ceil<std::uint64_t>(bytes, 8), 8);
}

}  // namespace zur_codegen::estimate::exchange_storage
