// The merged walk of all roots of a byte traversal: the spans of every root,
// smallest offset first (ties to the shorter span, then to the lower root),
// with a span that starts where the previous one ends joined to it.
// Overlapping or repeated spans are yielded separately, never merged or
// dropped. It keeps one heap entry per root and refers to the roots without
// owning them.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "zur-codegen/storage/byte_span.hpp"
#include "zur-codegen/storage/traversal/node.hpp"
#include "zur-codegen/storage/traversal/tree_iter.hpp"

namespace zur_codegen::storage::traversal {

class SpanIter {
 public:
  explicit SpanIter(std::span<const Node> roots);

  std::optional<ByteSpan> next();

 private:
  struct Entry {
    ByteSpan span;
    std::size_t root;
  };
  void refill(std::size_t root);
  // The smallest unmerged span left; a single root needs no heap.
  std::optional<ByteSpan> take();

  std::vector<TreeIter> trees_;
  std::vector<Entry> heap_;
  std::optional<ByteSpan> pending_;
};

}  // namespace zur_codegen::storage::traversal
