/*
 * Answers questions about a traversal from its trees, such as its summary, its byte count and the
 * number of pieces a copy into another traversal takes. Closed forms are tried first, and merged
 * spans are walked when those do not apply. copy_fragments builds on the other methods: byte
 * counts must agree, then regular forms are compared, then summaries, and the lockstep walk comes
 * last.
 */
#include "zur-codegen/storage/traversal/byte_traversal.hpp"

#include <algorithm>
#include <limits>

#include "zur-codegen/low/copy/for_each_copy_span.hpp"
#include "zur-common/checked.hpp"
#include "zur-common/debug.hpp"
#include "zur-common/error.hpp"

namespace zur_codegen::storage::traversal {

using zur_common::checked_add;
using zur_common::checked_mul;

namespace {

// Reduces a tree to evenly spaced equal runs from the leaves up, adding each node's offset to its
// child's start. Gives nothing when the spacing is uneven, when a list does not have exactly one
// child or when a value passes 32 bits.
std::optional<RegularSpan> regular_form(const Node& node) {
  if (const auto* span = std::get_if<Node::Span>(&node.kind)) {
    return RegularSpan{node.offset, span->length, 1, span->length};
  }
  if (const auto* repeat = std::get_if<Node::Repeat>(&node.kind)) {
    auto child = regular_form(*repeat->child);
    if (!child) return std::nullopt;
    std::uint32_t stride = repeat->stride;
    if (child->count != 1) {
      // The child's runs continue evenly into the next copy when count * stride equals the
      // repeat's stride: 4 runs at stride 16, repeated 3 times at stride 64, make 12 runs at
      // stride 16. A repeat stride of 80 would break the spacing.
      auto runs = checked_mul(child->count, child->stride);
      if (!runs || *runs != repeat->stride) return std::nullopt;
      stride = child->stride;
    }
    auto count = checked_mul(child->count, repeat->count);
    auto start = checked_add(child->start, node.offset);
    if (!count || !start) return std::nullopt;
    return RegularSpan{*start, child->length, *count, stride};
  }
  const auto& children = std::get<Node::List>(node.kind).children;
  if (children.size() != 1) return std::nullopt;
  auto child = regular_form(children.front());
  if (!child) return std::nullopt;
  auto start = checked_add(child->start, node.offset);
  if (!start) return std::nullopt;
  child->start = *start;
  return child;
}

// Each run is cut on its own, so 3 runs of 10 bytes with 4-byte pieces take 3 * 3 = 9.
std::uint64_t runs_pieces(std::uint32_t runs, std::uint32_t length, std::uint32_t piece_bytes) {
  return static_cast<std::uint64_t>(runs) * zur_common::div_ceil(length, piece_bytes);
}

}  // namespace

std::optional<Summary> ByteTraversal::summary(std::uint32_t piece_bytes) const {
  ZUR_ASSERT(piece_bytes != 0, "a piece size of 0 bytes");
  std::vector<Summary> parts;
  parts.reserve(roots.size());
  for (const Node& root : roots) {
    if (auto s = root.summary(piece_bytes)) parts.push_back(*s);
  }
  if (parts.empty()) return std::nullopt;
  std::stable_sort(parts.begin(), parts.end(),
                   [](const Summary& a, const Summary& b) { return a.first.offset < b.first.offset; });
  bool disjoint = true;
  for (std::size_t i = 1; i < parts.size() && disjoint; ++i) {
    // Roots that merely touch still count as disjoint. The end is computed in 64 bits so that it
    // cannot wrap.
    disjoint = parts[i].first.offset >= static_cast<std::uint64_t>(parts[i - 1].last.offset) + parts[i - 1].last.length;
  }
  if (disjoint) {
    Summary out = parts.front();
    for (std::size_t i = 1; i < parts.size(); ++i) out = Summary::join(out, parts[i], piece_bytes);
    return out;
  }
  // Interleaving roots: fold the merged sequence itself.
  std::optional<Summary> out;
  SpanIter it = spans();
  while (auto span = it.next()) {
    const Summary one = Summary::of_span(*span, piece_bytes);
    out = out ? Summary::join(*out, one, piece_bytes) : one;
  }
  return out;
}

std::optional<ByteSpan> ByteTraversal::contiguous_span() const {
  // Just the span count and the first span are read, so any nonzero piece size would do.
  auto s = summary(std::numeric_limits<std::uint32_t>::max());
  if (!s || s->spans != 1) return std::nullopt;
  return s->first;
}

std::optional<RegularSpan> ByteTraversal::regular_span() const {
  if (roots.size() != 1) return std::nullopt;
  return regular_form(roots.front());
}

std::uint64_t ByteTraversal::byte_len() const {
  std::uint64_t total = 0;
  for (const Node& root : roots) total = zur_common::saturating_add(total, root.byte_len());
  return total;
}

std::expected<std::uint64_t, StorageError> ByteTraversal::copy_fragments(const ByteTraversal& source,
                                                                         const ByteTraversal& destination,
                                                                         std::uint32_t piece_bytes) {
  ZUR_ASSERT(piece_bytes != 0, "a piece size of 0 bytes");
  if (source.byte_len() != destination.byte_len()) return std::unexpected(StorageError::invalid_view());

  const auto s = source.regular_span();
  const auto d = destination.regular_span();
  if (s && d && static_cast<std::uint64_t>(s->length) * s->count == static_cast<std::uint64_t>(d->length) * d->count) {
    // An unbroken side adds no cuts, so the other side's runs decide: 48 bytes into 3 runs of 16
    // with 8-byte pieces take 6.
    if (s->count == 1 && d->count >= 2) return runs_pieces(d->count, d->length, piece_bytes);
    if ((d->count == 1 && s->count >= 2) || (s->length == d->length && s->count == d->count)) {
      return runs_pieces(s->count, s->length, piece_bytes);
    }
  }

  const auto source_summary = source.summary(piece_bytes);
  const auto destination_summary = destination.summary(piece_bytes);
  if (!source_summary || !destination_summary) return 0;
  // An unbroken side adds no cuts here either, so the other's summary holds the answer even
  // without a regular form.
  if (source_summary->spans == 1) return destination_summary->pieces;
  if (destination_summary->spans == 1) return source_summary->pieces;

  std::uint64_t pieces = 0;
  auto walked = low::copy::for_each_copy_span(
      source.spans(), destination.spans(), [&](std::uint32_t, std::uint32_t, std::uint32_t length) {
        // Each stretch common to both sides is rounded up to whole pieces separately, as a piece
        // cannot run across a break on either side.
        pieces = zur_common::saturating_add<std::uint64_t>(pieces, zur_common::div_ceil(length, piece_bytes));
      });
  if (!walked) return std::unexpected(walked.error());
  return pieces;
}

ByteTraversal ByteTraversal::physical_union(std::span<const ByteTraversal> traversals) {
  ByteTraversal out;
  for (const ByteTraversal& t : traversals) out.roots.insert(out.roots.end(), t.roots.begin(), t.roots.end());
  return out;
}

void write_debug(zur_common::DebugWriter& w, const RegularSpan& span) {
  w.record("RegularSpan")
      .field("start", span.start)
      .field("length", span.length)
      .field("count", span.count)
      .field("stride", span.stride)
      .finish();
}

}  // namespace zur_codegen::storage::traversal
