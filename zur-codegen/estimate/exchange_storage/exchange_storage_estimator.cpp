/*
 * Keeps, for each tile, a running byte total and a record of the shareable tables it has already
 * paid for. Each phase is rounded, looked up and added tile by tile, so the order of phases
 * decides which occurrence pays in full.
 */
#include "zur-codegen/estimate/exchange_storage/exchange_storage_estimator.hpp"

#include <functional>

#include "zur-common/checked.hpp"
#include "zur-common/error.hpp"
#include "zur-common/hash_combine.hpp"

namespace zur_codegen::estimate::exchange_storage {

namespace {

// Bytes per row of a table that recurs: the first recurrence and every later one.
constexpr std::uint64_t kFirstReuseRowBytes = 12;
constexpr std::uint64_t kLaterReuseRowBytes = 4;

}  // namespace

std::size_t ExchangeStorageEstimator::SeenKeyHash::operator()(const SeenKey& key) const noexcept {
  std::hash<std::uint64_t> h;
  return zur_common::hash_combine(zur_common::hash_combine(h(std::get<0>(key)), h(std::get<1>(key))),
                                  h(std::get<2>(key)));
}

ExchangeStorageEstimator::ExchangeStorageEstimator(std::uint16_t tile_count)
    : totals(tile_count, 0), seen(tile_count) {}

void ExchangeStorageEstimator::add(ExchangeStoragePhase phase) {
  ZUR_ASSERT(phase.bytes.size() == totals.size(), "a phase of another tile count");
  for (std::size_t t = 0; t < totals.size(); ++t) {
    const std::uint64_t full = round_up_to_8(phase.bytes[t]);
    std::uint64_t cost = full;
    if (phase.shareable[t]) {
      // Matches are sought per tile only: the same table on two tiles is paid in full on both.
      auto [entry, inserted] = seen[t].try_emplace(SeenKey{phase.signatures[t].hash, full, phase.rows[t]}, false);
      if (!inserted) {
        // A 96-byte table with 2 rows costs 96, then 24, then 8 in each later phase.
        const std::uint64_t per_row = entry->second ? kLaterReuseRowBytes : kFirstReuseRowBytes;
        entry->second = true;
        cost = round_up_to_8(zur_common::saturating_mul(per_row, phase.rows[t]));
      }
    }
    totals[t] = zur_common::saturating_add(totals[t], cost);
  }
}

}  // namespace zur_codegen::estimate::exchange_storage
