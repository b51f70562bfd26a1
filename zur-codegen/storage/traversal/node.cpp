/*
 * Folds a traversal tree bottom-up into a span summary or a byte count without walking its spans.
 * Both member functions visit the node's kind, and the visitors call the same members on the
 * children, so the recursion is as deep as the tree. The visitors work as if their node sat at 0;
 * `summary` adds the node's offset afterwards, and `byte_len` needs no offsets.
 */
#include "zur-codegen/storage/traversal/node.hpp"

#include "zur-common/checked.hpp"

namespace zur_codegen::storage::traversal {

namespace {

struct SummaryOf {
  std::uint32_t piece_bytes;
  std::optional<Summary> operator()(const Node::Span& span) const {
    return Summary::of_span(ByteSpan{0, span.length}, piece_bytes);
  }
  std::optional<Summary> operator()(const Node::Repeat& repeat) const {
    auto child = repeat.child->summary(piece_bytes);
    if (!child) return std::nullopt;
    return child->repeated(repeat.count, repeat.stride, piece_bytes);
  }
  std::optional<Summary> operator()(const Node::List& list) const {
    std::optional<Summary> out;
    for (const Node& child : list.children) {
      auto s = child.summary(piece_bytes);
      if (!s) continue;
      // Children without spans were skipped above, so the spans on either side of one are joined
      // directly and can still merge.
      out = out ? Summary::join(*out, *s, piece_bytes) : *s;
    }
    return out;
  }
};

struct LengthOf {
  std::uint64_t operator()(const Node::Span& span) const { return span.length; }
  std::uint64_t operator()(const Node::Repeat& repeat) const {
    return zur_common::saturating_mul<std::uint64_t>(repeat.count, repeat.child->byte_len());
  }
  std::uint64_t operator()(const Node::List& list) const {
    std::uint64_t total = 0;
    for (const Node& child : list.children) total = zur_common::saturating_add(total, child.byte_len());
    return total;
  }
};

}  // namespace

std::optional<Summary> Node::summary(std::uint32_t piece_bytes) const {
  auto s = std::visit(SummaryOf{piece_bytes}, kind);
  if (s && offset != 0) s = s->shifted(offset);
  return s;
}

std::uint64_t Node::byte_len() const { return std::visit(LengthOf{}, kind); }

}  // namespace zur_codegen::storage::traversal
