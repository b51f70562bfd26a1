/*
 * Builds the offset tree of an index range recursively, one digit per level, from the largest step
 * down to the leaf. A range within one run of the digit descends without adding a node; otherwise
 * head, whole runs and tail become children in index order. Offsets are relative to the parent, so
 * placing a subtree just means adding to its root's offset.
 */
#include "zur-codegen/storage/traversal/axis_tree.hpp"

#include <memory>
#include <utility>
#include <vector>

#include "zur-common/error.hpp"

namespace zur_codegen::storage::traversal {

void add_offset(Node& node, std::uint64_t bytes) {
  const std::uint64_t offset = node.offset + bytes;
  ZUR_ASSERT(offset <= 0xFFFFFFFFull, "traversal offset past 2^32");
  node.offset = static_cast<std::uint32_t>(offset);
}

Node axis_tree(std::span<const Digit> digits, std::uint32_t b, std::uint32_t c, const Node& leaf) {
  ZUR_ASSERT(b < c, "an empty index range");
  if (digits.empty()) return leaf;
  const std::uint32_t s = digits.front().step;
  const std::uint64_t t = digits.front().stride;
  const auto rest = digits.subspan(1);
  const std::uint32_t f = b / s;
  if (f == (c - 1) / s) {
    Node node = axis_tree(rest, b % s, (c - 1) % s + 1, leaf);
    add_offset(node, f * t);
    return node;
  }

  std::vector<Node> children;
  if (b % s != 0) {
    Node head = axis_tree(rest, b % s, s, leaf);
    add_offset(head, f * t);
    children.push_back(std::move(head));
  }
  const std::uint32_t h = f + (b % s != 0 ? 1 : 0);
  const std::uint32_t e = c / s;
  if (h < e) {
    Node whole = axis_tree(rest, 0, s, leaf);
    const std::uint32_t k = e - h;
    // A child that fills its stride leaves no gap between copies, so they fuse: [2, 6) with step 1
    // and a 4-byte stride has k = 4 and gives a 16-byte span at offset 8.
    const auto* span = std::get_if<Node::Span>(&whole.kind);
    if (k == 1) {
      add_offset(whole, h * t);
      children.push_back(std::move(whole));
    } else if (span != nullptr && span->length == t) {
      Node longer{Node::Span{static_cast<std::uint32_t>(k * t)}, whole.offset};
      add_offset(longer, h * t);
      children.push_back(std::move(longer));
    } else {
      // The child keeps its own offset; the repeat starts at 0 and is then moved to the first
      // whole run.
      Node repeat{Node::Repeat{std::make_shared<const Node>(std::move(whole)), k, static_cast<std::uint32_t>(t)}, 0};
      add_offset(repeat, h * t);
      children.push_back(std::move(repeat));
    }
  }
  if (c % s != 0) {
    Node tail = axis_tree(rest, 0, c % s, leaf);
    add_offset(tail, e * t);
    children.push_back(std::move(tail));
  }
  if (children.size() == 1) return std::move(children.front());
  return Node{Node::List{std::move(children)}, 0};
}

}  // namespace zur_codegen::storage::traversal
