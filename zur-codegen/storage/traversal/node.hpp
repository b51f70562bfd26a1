// A node of a byte traversal tree: a span, a repeat of a shared child at a
// fixed stride, or a list of children walked one after another, each placed
// `offset` bytes above its parent's position. Trees are immutable once built;
// repeated subtrees are shared by reference count, so a tree's size follows
// the digits of its shard, not its bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "zur-codegen/storage/traversal/summary.hpp"

namespace zur_codegen::storage::traversal {

struct Node {
  // The bytes [offset, offset + length).
  struct Span {
    std::uint32_t length = 0;
  };
  // The child's bytes `count` times (built with at least 2), copy r moved up
  // by r·stride.
  struct Repeat {
    std::shared_ptr<const Node> child;
    std::uint32_t count = 0;
    std::uint32_t stride = 0;
  };
  // The children's bytes, child after child.
  struct List {
    std::vector<Node> children;
  };
  using Kind = std::variant<Span, Repeat, List>;

  Kind kind;
  std::uint32_t offset = 0;

  // The summary of this node's spans in tree order; none without spans.
  // A repeat costs O(log count) joins.
  std::optional<Summary> summary(std::uint32_t piece_bytes) const;
  // The bytes under this node, counting overlapping bytes each time;
  // saturates at 2^64 - 1.
  std::uint64_t byte_len() const;
};

}  // namespace zur_codegen::storage::traversal
