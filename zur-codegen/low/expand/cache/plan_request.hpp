// A conversion-plan request as it arrives, borrowed from the caller: the
// destination shard's type and extents, the padding flag and the (source
// view, destination view) pairs over the shard table. Probes hash and compare
// it against stored keys without copying anything; the owned key is built
// only for a value about to be stored.
#pragma once

#include <cstdint>
#include <span>

#include "zur-codegen/low/expand/cache/plan_key.hpp"
#include "zur-codegen/low/expand/mapping/view_pair.hpp"
#include "zur-codegen/low/graph/block_value.hpp"
#include "zur-codegen/low/graph/shard_view.hpp"

namespace zur_codegen::low::expand::cache {

using ViewPair = mapping::ViewPair;

struct PlanRequest {
  std::span<const graph::BlockValue> values;
  std::span<const ViewPair> pairs;
  // The destination shard.
  const graph::BlockValue& destination;
  bool covers_padding = false;

  // A 64-bit hash of the key's fields; the same for every request of an
  // equal key.
  std::uint64_t fingerprint() const;
  // Whether `key` is this request's key, field by field.
  bool matches(const PlanKey& key) const;
  // The owned copy of this request's key.
  PlanKey key() const;

  // The shard a pair's source view names.
  const graph::BlockValue& source_shard(const ViewPair& pair) const;
};

}  // namespace zur_codegen::low::expand::cache
