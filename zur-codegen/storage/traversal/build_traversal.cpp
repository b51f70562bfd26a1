/*
 * Turns a view into trees of byte spans, after checking it and answering empty views and physical
 * whole-shard views without any digits. Otherwise each axis's range is split by the digits of the
 * storage order. In semantic order the axis trees nest and give one root; in physical order the
 * axis boxes are multiplied out and give one root per box.
 */
#include "zur-codegen/storage/traversal/build_traversal.hpp"

#include <memory>
#include <utility>
#include <vector>

#include "zur-codegen/storage/traversal/axis_boxes.hpp"
#include "zur-codegen/storage/traversal/axis_tree.hpp"
#include "zur-codegen/storage/traversal/digit.hpp"

namespace zur_codegen::storage::traversal {

using mid::layout::ShardExtent;

namespace {

// One ascending root of a physical box: from the innermost digit out, each
// digit's range repeats the node (a span exactly one stride long grows
// instead) and moves it to the range's first value.
Node box_root(std::span<const Digit> digits, const Box& box, const Node& leaf) {
  Node node = leaf;
  for (std::size_t j = digits.size(); j-- > 0;) {
    const auto [first, count] = box[j];
    const std::uint64_t stride = digits[j].stride;
    if (count != 1) {
      const auto* span = std::get_if<Node::Span>(&node.kind);
      // With strides 64 and 4 and a box of (1, 2) and (0, 16), a 4-byte leaf grows to 64 bytes,
      // then to 128, and lands at offset 64.
      if (span != nullptr && span->length == stride) {
        node = Node{Node::Span{static_cast<std::uint32_t>(count * stride)}, node.offset};
      } else {
        node = Node{
            Node::Repeat{std::make_shared<const Node>(std::move(node)), count, static_cast<std::uint32_t>(stride)}, 0};
      }
    }
    add_offset(node, first * stride);
  }
  return node;
}

}  // namespace

std::expected<ByteTraversal, StorageError> byte_traversal(const ShardStorage& shard, std::span<const ShardExtent> view,
                                                          bool physical) {
  if (auto valid = validate_view(shard, view); !valid) return std::unexpected(valid.error());
  const std::size_t n = view.size();

  // An empty view has no bytes, even as the whole of an empty shard.
  for (const ShardExtent& extent : view) {
    // Must return before the digit code, because axis_tree and axis_boxes assert a range that is
    // not empty.
    if (extent.start == extent.physical_end) return ByteTraversal{};
  }

  auto bytes = storage_bytes(shard);
  if (!bytes) return std::unexpected(bytes.error());
  if (physical) {
    bool whole = true;
    for (std::size_t i = 0; i < n && whole; ++i) {
      whole = view[i].start == shard.extents[i].start && view[i].physical_end == shard.extents[i].physical_end;
    }
    if (whole) return ByteTraversal{{Node{Node::Span{*bytes}, 0}}};
  }

  auto list = digits(shard);
  if (!list) return std::unexpected(list.error());
  const auto per_axis = axis_digits(*list, n);
  const Node leaf{Node::Span{shard.format.precision.element_size()}, 0};
  // Digits count from the shard's start, so a view [12, 16) of a shard starting at 10 becomes [2,
  // 6).
  auto range = [&](std::size_t i) {
    return std::pair{view[i].start - shard.extents[i].start, view[i].physical_end - shard.extents[i].start};
  };

  if (!physical) {
    Node node = leaf;
    // Works from the last axis outwards, each finished tree serving as the leaf for the axis
    // before it, which leaves axis 0 outermost.
    for (std::size_t i = n; i-- > 0;) {
      std::vector<Digit> axis;
      axis.reserve(per_axis[i].size());
      for (const PlacedDigit& d : per_axis[i]) axis.push_back(d.digit);
      const auto [b, c] = range(i);
      node = axis_tree(axis, b, c, node);
    }
    return ByteTraversal{{std::move(node)}};
  }

  // Starts from one box of placeholders. Each axis fills its own digit positions and replaces
  // every box by its pieces, so 3 pieces on one axis and 2 on another make 6 roots.
  std::vector<Box> boxes{Box(list->size(), {0, 0})};
  for (std::size_t i = 0; i < n; ++i) {
    const auto [b, c] = range(i);
    std::vector<Box> next;
    for (Box& box : boxes) axis_boxes(per_axis[i], b, c, std::move(box), next);
    boxes = std::move(next);
  }
  ByteTraversal out;
  out.roots.reserve(boxes.size());
  for (const Box& box : boxes) out.roots.push_back(box_root(*list, box, leaf));
  return out;
}

}  // namespace zur_codegen::storage::traversal
