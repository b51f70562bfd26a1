/*
 * Builds cache keys by looking up each view's shard and reducing the view to its geometry there,
 * source first, and returning the first error. Shard ids serve the lookup and the same-shard test
 * but do not enter the key.
 */
#include "zur-codegen/low/expand/cache/copy_key.hpp"

#include <functional>
#include <utility>

#include "zur-codegen/mid/layout/hasher.hpp"
#include "zur-codegen/storage/shard_storage.hpp"
#include "zur-common/error.hpp"

namespace zur_codegen::low::expand::cache {
namespace {

std::expected<storage::ViewGeometry, storage::StorageError> geometry_of(std::span<const graph::BlockValue> values,
                                                                        const graph::ShardView& view) {
  // The index below is unchecked, so this must come first.
  ZUR_ASSERT(view.shard.index < values.size(), "a copy view names a shard outside the shard table");
  const graph::BlockValue& shard = values[view.shard.index];
  return storage::ViewGeometry::create(storage::ShardStorage{shard.tensor_type.format, shard.extents}, view.extents);
}

}  // namespace

std::expected<CopyKey, storage::StorageError> CopyKey::create(std::span<const graph::BlockValue> values,
                                                              const graph::ShardView& source,
                                                              const graph::ShardView& destination,
                                                              copy::CopyOrder order) {
  auto from = geometry_of(values, source);
  if (!from) return std::unexpected(from.error());
  auto to = geometry_of(values, destination);
  if (!to) return std::unexpected(to.error());
  // Compares ids, not shapes: two distinct shards of equal geometry still give false.
  return CopyKey{std::move(*from), std::move(*to), order, source.shard == destination.shard};
}

std::uint64_t CopyKey::fingerprint() const {
  // Equal keys feed the same four words and so agree. Unequal keys can still collide, so a match
  // here does not replace comparing the keys.
  mid::layout::Hasher h;
  h.word(std::hash<storage::ViewGeometry>{}(source));
  h.word(std::hash<storage::ViewGeometry>{}(destination));
  h.word(static_cast<std::uint64_t>(order));
  h.word(same_shard ? 1 : 0);
  return h.finish();
}

}  // namespace zur_codegen::low::expand::cache
