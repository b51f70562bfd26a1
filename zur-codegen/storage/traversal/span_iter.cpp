/*
 * Merges the span streams of several trees through a heap and joins neighbours that touch. `take`
 * draws the next raw span, straight from a lone tree or from the heap, and `next` holds one span
 * back until the following one shows whether it extends it. The heap's output ascends only if each
 * tree's own spans do.
 */
#include "zur-codegen/storage/traversal/span_iter.hpp"

#include <algorithm>
#include <tuple>
#include <utility>

#include "zur-common/error.hpp"

namespace zur_codegen::storage::traversal {

namespace {

// std::push_heap keeps the largest first; this puts the smallest (offset,
// length, root) first.
template <class Entry>
bool later(const Entry& a, const Entry& b) {
  return std::tie(a.span.offset, a.span.length, a.root) > std::tie(b.span.offset, b.span.length, b.root);
}

}  // namespace

SpanIter::SpanIter(std::span<const Node> roots) {
  trees_.reserve(roots.size());
  for (const Node& root : roots) trees_.emplace_back(root);
  if (trees_.size() < 2) return;
  heap_.reserve(trees_.size());
  for (std::size_t r = 0; r < trees_.size(); ++r) refill(r);
}

void SpanIter::refill(std::size_t root) {
  auto span = trees_[root].next();
  if (!span) return;
  heap_.push_back(Entry{*span, root});
  std::push_heap(heap_.begin(), heap_.end(), later<Entry>);
}

std::optional<ByteSpan> SpanIter::take() {
  if (trees_.size() == 1) return trees_.front().next();
  if (heap_.empty()) return std::nullopt;
  std::pop_heap(heap_.begin(), heap_.end(), later<Entry>);
  const Entry popped = heap_.back();
  heap_.pop_back();
  // Refilling from the tree just popped restores the rule that each unfinished tree has exactly
  // one entry in the heap.
  refill(popped.root);
  return popped.span;
}

std::optional<ByteSpan> SpanIter::next() {
  while (auto span = take()) {
    // Only an exact touch joins: after [0, 64), a span at 64 extends it, while one at 32 stays
    // separate. The 64-bit sum keeps an end at 2^32 from wrapping to 0.
    if (pending_ && static_cast<std::uint64_t>(pending_->offset) + pending_->length == span->offset) {
      const std::uint64_t length = static_cast<std::uint64_t>(pending_->length) + span->length;
      ZUR_ASSERT(length <= 0xFFFFFFFFull, "merged span past 2^32");
      pending_->length = static_cast<std::uint32_t>(length);
      continue;
    }
    if (pending_) return std::exchange(pending_, *span);
    pending_ = *span;
  }
  return std::exchange(pending_, std::nullopt);
}

}  // namespace zur_codegen::storage::traversal
