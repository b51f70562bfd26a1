/*
 * Serves each request in the same steps: decide whether the tables apply, probe under the table's
 * mutex, compute with no lock held, then lock again to store. Since the lock is dropped in
 * between, two expansions can miss on one key and both compute it; the later store is refused as a
 * duplicate and each caller keeps its own result. Values are shared pointers to const, so a hit
 * costs a pointer copy. Copy requests need an owned key before they can probe, while plan requests
 * probe with borrowed data.
 */
#include "zur-codegen/low/expand/cache/expansion_cache.hpp"

#include <cstddef>
#include <optional>
#include <utility>

#include "zur-codegen/low/expand/cache/copy_list.hpp"
#include "zur-codegen/low/expand/cache/copy_plan.hpp"
#include "zur-common/error.hpp"

namespace zur_codegen::low::expand::cache {
namespace {

namespace layout = mid::layout;

std::unexpected<ExpansionError> storage_error(storage::StorageError error) {
  return std::unexpected(ExpansionError{ExpansionError::Storage{std::move(error)}});
}

// Asserts the id before indexing and returns a reference into the caller's table, so the result
// lives no longer than `values`.
const graph::BlockValue& shard_of(std::span<const graph::BlockValue> values, graph::BlockValueId id) {
  ZUR_ASSERT(id.index < values.size(), "a cache request names a shard outside the shard table");
  return values[id.index];
}

bool row_major(const graph::BlockValue& shard) {
  return std::holds_alternative<layout::ElementOrder::RowMajor>(shard.tensor_type.format.layout.order.value);
}

// Whole-shard copies in storage order are cheap enough to compute every time.
bool bypasses_copies(const graph::BlockValue& from, const graph::ShardView& source, const graph::BlockValue& to,
                     const graph::ShardView& destination, copy::CopyOrder order) {
  // A view that covers only part of either shard goes through the table, whatever the order.
  if (source.extents != from.extents || destination.extents != to.extents) return false;
  // Semantic order counts as storage order only when both shards are row-major; with one side in
  // another element order the copy is looked up.
  return order == copy::CopyOrder::Physical ||
         (order == copy::CopyOrder::Semantic && row_major(from) && row_major(to));
}

// Plans of more pairs than this are computed every time.
constexpr std::size_t kMaxPlanPairs = 64;

// As are padded plans of one pair writing the whole destination, and plans
// of so many pairs that their keys would outweigh what a rare hit saves.
bool bypasses_plans(const PlanRequest& request) {
  // A plan of 64 pairs still reaches the table, one of 65 does not.
  if (request.pairs.size() > kMaxPlanPairs) return true;
  // The size test comes before `front()`, so a request without pairs never reads a first element.
  return request.covers_padding && request.pairs.size() == 1 &&
         request.pairs.front().destination.extents == request.destination.extents;
}

std::expected<CopyList, ExpansionError> compute_copies(std::span<const graph::BlockValue> values,
                                                       const graph::ShardView& source,
                                                       const graph::ShardView& destination, copy::CopyOrder order) {
  auto copies = compute_copy_list(values, source, destination, order);
  if (!copies) return storage_error(copies.error());
  return std::make_shared<const std::vector<copy::CopyOperation<std::monostate>>>(std::move(*copies));
}

std::expected<SharedPlan, ExpansionError> compute_plan(const PlanRequest& request) {
  auto plan = compute_copy_plan(request);
  if (!plan) return storage_error(plan.error());
  return std::make_shared<const copy::CopyPlan>(std::move(*plan));
}

}  // namespace

ExpansionCache ExpansionCache::disabled() {
  ExpansionCache cache;
  cache.enabled_ = false;
  return cache;
}

// A mutex cannot be moved, so this cache keeps its own fresh ones and takes only the entries,
// holding the other's two locks one after the other. `enabled_` is read without a lock, which is
// one reason the other cache must not be in use.
ExpansionCache::ExpansionCache(ExpansionCache&& other) noexcept : enabled_(other.enabled_) {
  {
    const std::scoped_lock lock(other.copies_.mutex);
    copies_.entries = std::move(other.copies_.entries);
  }
  const std::scoped_lock lock(other.plans_.mutex);
  plans_.entries = std::move(other.plans_.entries);
}

std::expected<CopyList, ExpansionError> ExpansionCache::copy(std::span<const graph::BlockValue> values,
                                                             const graph::ShardView& source,
                                                             const graph::ShardView& destination,
                                                             copy::CopyOrder order) {
  if (!enabled_ || bypasses_copies(shard_of(values, source.shard), source, shard_of(values, destination.shard),
                                   destination, order)) {
    return compute_copies(values, source, destination, order);
  }
  // The key is built before locking, and a failure here returns before the lookup, so it counts as
  // neither hit nor miss.
  auto key = CopyKey::create(values, source, destination, order);
  if (!key) return storage_error(key.error());
  const std::uint64_t fingerprint = key->fingerprint();
  {
    const std::scoped_lock lock(copies_.mutex);
    if (auto hit = copies_.entries.lookup(fingerprint, [&](const CopyKey& stored) { return stored == *key; })) {
      return *hit;
    }
  }
  // The miss is already counted. If two expansions miss on the same new key at once, the table
  // ends with two more misses but only one more entry.
  auto computed = compute_copies(values, source, destination, order);
  if (!computed) return computed;
  const std::scoped_lock lock(copies_.mutex);
  // The result of `store` is ignored on purpose: false means a full table or an equal key stored
  // meanwhile, and `computed` is valid either way. The table and the caller share one list.
  copies_.entries.store(fingerprint, std::move(*key), *computed);
  return computed;
}

std::expected<SharedPlan, ExpansionError> ExpansionCache::plan(std::span<const graph::BlockValue> values,
                                                               std::span<const ViewPair> pairs,
                                                               graph::BlockValueId destination, bool covers_padding) {
  // Borrows the caller's spans and shard for this call only. The destination id is asserted here
  // even when the cache is disabled.
  const PlanRequest request{values, pairs, shard_of(values, destination), covers_padding};
  if (!enabled_ || bypasses_plans(request)) return compute_plan(request);
  const std::uint64_t fingerprint = request.fingerprint();
  std::optional<SharedPlan> hit;
  bool full = false;
  {
    const std::scoped_lock lock(plans_.mutex);
    hit = plans_.entries.lookup(fingerprint, [&](const PlanKey& stored) { return request.matches(stored); });
    // Read under the same lock as the probe. Storing never removes an entry, so a full table stays
    // full; one that fills up after this line is caught by `store`.
    full = plans_.entries.entries >= kMaxEntries;
  }
  if (hit) return *hit;
  // A full table stores nothing more: no owned key is built.
  if (full) return compute_plan(request);
  // Copies the formats and extents of all pairs, so it runs outside the lock.
  PlanKey key = request.key();
  auto computed = compute_plan(request);
  if (!computed) return computed;
  const std::scoped_lock lock(plans_.mutex);
  plans_.entries.store(fingerprint, std::move(key), *computed);
  return computed;
}

// Holding the mutex makes the three counters belong to one moment, with no lookup or store half
// counted.
CacheStats ExpansionCache::stats() const {
  const std::scoped_lock lock(copies_.mutex);
  return copies_.entries.stats();
}

CacheStats ExpansionCache::plan_stats() const {
  const std::scoped_lock lock(plans_.mutex);
  return plans_.entries.stats();
}

}  // namespace zur_codegen::low::expand::cache
