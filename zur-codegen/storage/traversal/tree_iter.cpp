/*
 * Walks a tree depth first on an explicit stack, yielding one span per call to `next`. A frame
 * holds a node, the absolute position of its parent and the number of the next copy or child to
 * enter; the node's own offset is added when the frame is visited.
 */
#include "zur-codegen/storage/traversal/tree_iter.hpp"

#include "zur-common/error.hpp"

namespace zur_codegen::storage::traversal {

namespace {

std::uint32_t place(std::uint32_t base, std::uint64_t delta) {
  const std::uint64_t sum = base + delta;
  ZUR_ASSERT(sum <= 0xFFFFFFFFull, "traversal offset past 2^32");
  return static_cast<std::uint32_t>(sum);
}

}  // namespace

std::optional<ByteSpan> TreeIter::next() {
  while (!frames_.empty()) {
    Frame& top = frames_.back();
    const Node& node = *top.node;
    const std::uint32_t at = place(top.base, node.offset);
    if (const auto* span = std::get_if<Node::Span>(&node.kind)) {
      frames_.pop_back();
      return ByteSpan{at, span->length};
    }
    if (const auto* repeat = std::get_if<Node::Repeat>(&node.kind)) {
      const Frame child{repeat->child.get(), place(at, static_cast<std::uint64_t>(top.counter) * repeat->stride), 0};
      if (top.counter + 1 < repeat->count) {
        // The counter is raised before the push, since `push_back` may reallocate `frames_` and
        // invalidate `top`.
        ++top.counter;
        frames_.push_back(child);
      } else {
        // The last copy takes over its parent's frame, so no finished frames pile up.
        top = child;
      }
      continue;
    }
    const auto& children = std::get<Node::List>(node.kind).children;
    // Reached only for an empty list, because the last child replaces the list's frame.
    if (top.counter >= children.size()) {
      frames_.pop_back();
      continue;
    }
    const Frame child{&children[top.counter], at, 0};
    if (top.counter + 1 < children.size()) {
      ++top.counter;
      frames_.push_back(child);
    } else {
      top = child;
    }
  }
  return std::nullopt;
}

}  // namespace zur_codegen::storage::traversal
