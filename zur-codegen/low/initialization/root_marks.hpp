// A set of storage roots of one tile graph kept as one mark per shard, so
// the initialisation passes test and change membership in constant time.
#pragma once

#include <cstddef>
#include <vector>

#include "zur-codegen/low/graph/ids.hpp"

namespace zur_codegen::low::initialization {

class RootMarks {
 public:
  explicit RootMarks(std::size_t shard_count) : marks_(shard_count, false) {}

  // Ids come from the graph's root table, so they are in range.
  void insert(graph::BlockValueId root) { marks_[root.index] = true; }
  void erase(graph::BlockValueId root) { marks_[root.index] = false; }
  bool contains(graph::BlockValueId root) const { return marks_[root.index]; }

  // Removes every root that `other` holds.
  void subtract(const RootMarks& other) {
    for (std::size_t i = 0; i < marks_.size(); ++i) marks_[i] = marks_[i] && !other.marks_[i];
  }

 private:
  std::vector<bool> marks_;
};

}  // namespace zur_codegen::low::initialization
