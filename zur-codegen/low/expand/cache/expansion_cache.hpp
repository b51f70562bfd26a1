// The memo of the two expensive computations of tile expansion: the copy
// list between two shard views and the plan of a conversion into one shard.
// One cache serves a whole build and is shared between expansions running at
// once; each table has its own mutex, never held while a value is computed
// and never together with the other's, and stops storing at 32,768 values.
// Cheap requests (whole-shard copies in storage order, single whole-shard
// padded plans) bypass the tables uncounted, and so do plans of more than
// 64 pairs: such a plan gathers one destination shard from pieces on many
// tiles, its key names them by absolute extents that hardly ever recur, and
// it would hold a copy of every pair's views for the whole build (at device
// scale, close to a gigabyte for one conversion gathering from every tile).
// A disabled cache never looks up, stores or counts.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <variant>
#include <vector>

#include "zur-codegen/low/copy/copy_operation.hpp"
#include "zur-codegen/low/copy/copy_order.hpp"
#include "zur-codegen/low/copy/copy_plan.hpp"
#include "zur-codegen/low/expand/cache/cache_stats.hpp"
#include "zur-codegen/low/expand/cache/copy_key.hpp"
#include "zur-codegen/low/expand/cache/entries.hpp"
#include "zur-codegen/low/expand/cache/plan_key.hpp"
#include "zur-codegen/low/expand/cache/plan_request.hpp"
#include "zur-codegen/low/expand/expansion_error.hpp"
#include "zur-codegen/low/graph/block_value.hpp"
#include "zur-codegen/low/graph/ids.hpp"
#include "zur-codegen/low/graph/shard_view.hpp"

namespace zur_codegen::low::expand::cache {

// A cached copy list: copies without shard handles.
using CopyList = std::shared_ptr<const std::vector<copy::CopyOperation<std::monostate>>>;
using SharedPlan = std::shared_ptr<const copy::CopyPlan>;

class ExpansionCache {
 public:
  // Enabled, with empty tables and zero counters.
  ExpansionCache() = default;
  // The same, but never consulted.
  static ExpansionCache disabled();

  // Takes over the tables of a cache nothing else uses yet.
  ExpansionCache(ExpansionCache&& other) noexcept;
  ExpansionCache(const ExpansionCache&) = delete;
  ExpansionCache& operator=(const ExpansionCache&) = delete;
  ExpansionCache& operator=(ExpansionCache&&) = delete;

  bool enabled() const { return enabled_; }

  // The copies that move the source view's bytes onto the destination
  // view's in `order`, without shard handles; both shards index `values`.
  // Storage errors of the views' geometry, traversals and span walk (a miss
  // that fails stays counted; nothing is stored).
  std::expected<CopyList, ExpansionError> copy(std::span<const graph::BlockValue> values,
                                               const graph::ShardView& source, const graph::ShardView& destination,
                                               copy::CopyOrder order);

  // The plan of converting the pairs' source views into their destination
  // views of shard `destination`; `covers_padding` when the sources also
  // write the destination's padding. Storage errors as for `copy`.
  std::expected<SharedPlan, ExpansionError> plan(std::span<const graph::BlockValue> values,
                                                 std::span<const ViewPair> pairs, graph::BlockValueId destination,
                                                 bool covers_padding);

  // The counters of the copy table and of the plan table.
  CacheStats stats() const;
  CacheStats plan_stats() const;

 private:
  template <class Key, class Value>
  struct Locked {
    mutable std::mutex mutex;
    Entries<Key, Value> entries;
  };

  Locked<CopyKey, CopyList> copies_;
  Locked<PlanKey, SharedPlan> plans_;
  bool enabled_ = true;
};

}  // namespace zur_codegen::low::expand::cache
