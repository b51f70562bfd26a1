// The memo of the two expensive computations of tile expansion: the copy
// list between two shard views and the plan of a conversion into one shard.
// One cache serves a whole build and is shared between expansions running at
// once; each table has its own mutex and stops storing at 32,768 values.
// A disabled cache never looks up, stores or counts.
#pragma once

#include <memory>
#include <mutex>
#include <variant>
#include <vector>

#include "zur-codegen/low/copy/copy_operation.hpp"
#include "zur-codegen/low/copy/copy_plan.hpp"
#include "zur-codegen/low/expand/cache/copy_key.hpp"
#include "zur-codegen/low/expand/cache/entries.hpp"
#include "zur-codegen/low/expand/cache/plan_key.hpp"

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
