// The running per-tile total of exchange-table bytes over the phases of one
// program. A tile's table that recurs (same events, same rounded bytes, same
// rows) is paid in full once, then at 12 bytes a row the first time it
// recurs and 4 bytes a row every time after; tables of tiles marked not
// shareable are always paid in full.
#pragma once

#include <cstddef>
#include <cstdint>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "zur-codegen/estimate/exchange_storage/exchange_storage_phase.hpp"

namespace zur_codegen::estimate::exchange_storage {

struct ExchangeStorageEstimator {
  // (signature hash, rounded table bytes, rows).
  using SeenKey = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>;
  struct SeenKeyHash {
    std::size_t operator()(const SeenKey& key) const noexcept;
  };

  std::vector<std::uint64_t> totals;
  // Per tile: whether a table was already matched once.
  std::vector<std::unordered_map<SeenKey, bool, SeenKeyHash>> seen;

  explicit ExchangeStorageEstimator(std::uint16_t tile_count);

  // Folds one phase, of the same tile count, into the totals.
  void add(ExchangeStoragePhase phase);
};

}  // namespace zur_codegen::estimate::exchange_storage
