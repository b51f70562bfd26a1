// The depth-first walk of one traversal tree, yielding its spans in tree
// order: ascending within a physical-order root, logical within a semantic
// one. It holds its own frames and refers to the tree without owning it.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "zur-codegen/storage/byte_span.hpp"
#include "zur-codegen/storage/traversal/node.hpp"

namespace zur_codegen::storage::traversal {

class TreeIter {
 public:
  explicit TreeIter(const Node& root) : frames_{Frame{&root, 0, 0}} {}

  std::optional<ByteSpan> next();

 private:
  struct Frame {
    const Node* node;
    std::uint32_t base;
    std::uint32_t counter;
  };
  std::vector<Frame> frames_;
};

}  // namespace zur_codegen::storage::traversal
