// The exchange-table estimate of one exchange phase, per tile: the table
// bytes (8 to start with), where the tile's next receive would continue
// without a new address, the signature of the tile's table events, its
// address rows, and whether its table may be matched with an identical one of
// an earlier phase. Filled by the phase's geometry traffic, then consumed by
// `finish` or by the program's estimator.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "zur-codegen/estimate/exchange_storage/signature.hpp"
#include "zur-codegen/low/graph/ids.hpp"

namespace zur_codegen::estimate::exchange_storage {

// A byte position in a destination shard. Offsets are kept in 64 bits so
// that the end of a row at the top of the 32-bit range matches no later row.
struct RowKey {
  low::graph::BlockValueId shard;
  std::uint64_t offset = 0;
  friend bool operator==(const RowKey &, const RowKey &) = default;
};

struct ExchangeStoragePhase {
  std::vector<std::uint64_t> bytes;
  std::vector<std::optional<RowKey>> next_row;
  std::vector<Signature> signatures;
  std::vector<std::uint64_t> rows;
  std::vector<bool> shareable;

  explicit ExchangeStoragePhase(std::uint16_t tile_count);

  // Records `count` rows of `length` bytes, `stride` apart, that `source`
  // sends into `destination` at `key`, each cut into chunks of at most
  // `chunk_limit` (nonzero) bytes, for a transfer of `destinations`
  // receivers.
  void connection_rows(std::uint16_t source, std::uint16_t destination, RowKey key, std::uint32_t length,
                       std::uint32_t count, std::uint32_t stride, std::uint64_t destinations,
                       std::uint32_t chunk_limit);

  // The sender of one logical exchange whose destinations need at most
  // `chunks` transfer chunks and `long_chunks` long ones each.
  void send(std::uint16_t source, std::uint64_t chunks, std::uint64_t long_chunks);

  // The table bytes of every tile, each raised to the next multiple of 8.
  std::vector<std::uint64_t> finish() &&;
};

// `bytes` raised to the next multiple of 8 (saturating below 2^64).
std::uint64_t round_up_to_8(std::uint64_t bytes);

}  // namespace zur_codegen::estimate::exchange_storage
