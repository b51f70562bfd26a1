/*
 * Hashes, compares and copies one set of fields in three places, which have to change together. A
 * field left out of the comparison would let a request receive the plan of a different one, while
 * a field left out of the hash alone would only cause more collisions.
 */
#include "zur-codegen/low/expand/cache/plan_request.hpp"

#include <algorithm>

#include "zur-codegen/mid/layout/hasher.hpp"
#include "zur-common/error.hpp"

namespace zur_codegen::low::expand::cache {
namespace {

using mid::layout::ShardExtent;

// The length goes in first, so that neighbouring lists stay apart: one extent followed by two does
// not feed the same words as two followed by one.
void hash_extents(mid::layout::Hasher& h, std::span<const ShardExtent> extents) {
  h.word(extents.size());
  for (const ShardExtent& extent : extents) hash_append(h, extent);
}

bool equal(const std::vector<ShardExtent>& stored, std::span<const ShardExtent> extents) {
  return std::ranges::equal(stored, extents);
}

}  // namespace

const graph::BlockValue& PlanRequest::source_shard(const ViewPair& pair) const {
  ZUR_ASSERT(pair.source.shard.index < values.size(), "a plan source names a shard outside the shard table");
  return values[pair.source.shard.index];
}

std::uint64_t PlanRequest::fingerprint() const {
  mid::layout::Hasher h;
  hash_append(h, destination.tensor_type);
  hash_extents(h, destination.extents);
  h.word(covers_padding ? 1 : 0);
  h.word(pairs.size());
  for (const ViewPair& pair : pairs) {
    const graph::BlockValue& source = source_shard(pair);
    hash_append(h, source.tensor_type.format);
    hash_extents(h, source.extents);
    hash_extents(h, pair.source.extents);
    hash_extents(h, pair.destination.extents);
  }
  return h.finish();
}

bool PlanRequest::matches(const PlanKey& key) const {
  // Equal counts are settled first because the loop below indexes `key.sources` by the position in
  // `pairs`.
  if (key.covers_padding != covers_padding || key.sources.size() != pairs.size()) return false;
  if (!(key.destination == destination.tensor_type) || !equal(key.extents, destination.extents)) return false;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const PlanSource& stored = key.sources[i];
    const graph::BlockValue& source = source_shard(pairs[i]);
    if (!(stored.format == source.tensor_type.format) || !equal(stored.shard, source.extents) ||
        !equal(stored.source, pairs[i].source.extents) || !equal(stored.destination, pairs[i].destination.extents)) {
      return false;
    }
  }
  return true;
}

// Sources keep the order of the pairs, and `matches` compares by position, so the same pairs in
// another order make a different key.
PlanKey PlanRequest::key() const {
  PlanKey key{destination.tensor_type, destination.extents, covers_padding, {}};
  key.sources.reserve(pairs.size());
  for (const ViewPair& pair : pairs) {
    const graph::BlockValue& source = source_shard(pair);
    key.sources.push_back(PlanSource{source.tensor_type.format, source.extents, pair.source.extents,
                                     pair.destination.extents});
  }
  return key;
}

}  // namespace zur_codegen::low::expand::cache
