// What placement learns from a whole program before choosing any address:
// the alias groups (every group keyed by its root), what each group's storage
// needs, from which step to which step on its tile it is live, which other
// storages it must never share a memory element with, and the iterated
// inputs of every repeat run. Conflicts are symmetric and never name the
// root itself.
#pragma once

#include <map>
#include <set>
#include <vector>

#include "zur-codegen/place/iterated_group.hpp"
#include "zur-codegen/place/lifetime.hpp"
#include "zur-codegen/place/requirement.hpp"
#include "zur-codegen/place/shard_index.hpp"

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::place {

struct AllocationAnalysis {
  // Every iterated binding of every repeat run, in discovery order.
  std::vector<IteratedGroup> iterated;
  // Entry i: the alias root of shard i.
  std::vector<ShardIndex> roots;
  // Root -> its members, ascending; singletons included.
  std::map<ShardIndex, std::vector<ShardIndex>> aliases;
  // One per root: the merge of its members' requirements.
  std::map<ShardIndex, Requirement> requirements;
  // One per root: the hull of its members' touched lifetimes.
  std::map<ShardIndex, Lifetime> lifetimes;
  std::map<ShardIndex, std::set<ShardIndex>> conflicts;

  friend bool operator==(const AllocationAnalysis&, const AllocationAnalysis&) = default;
};

void write_debug(zur_common::DebugWriter& w, const AllocationAnalysis& analysis);

}  // namespace zur_codegen::place
