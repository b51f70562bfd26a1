// The lockstep walk of two byte-span sequences: pairs the n-th source byte
// with the n-th destination byte and reports every maximal common piece
// (source offset, destination offset, length); a piece ends only where a
// source or a destination span ends. Copy lists and copy fragment counts are
// built on it. A sequence is anything with `std::optional<ByteSpan> next()`
// (a SpanIter) or any range of ByteSpans.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <iterator>
#include <optional>
#include <ranges>
#include <type_traits>
#include <utility>

#include "zur-codegen/storage/byte_span.hpp"
#include "zur-codegen/storage/storage_error.hpp"

namespace zur_codegen::low::copy {

template <class S>
concept SpanSource = requires(S& s) {
  { s.next() } -> std::convertible_to<std::optional<storage::ByteSpan>>;
};

template <class S>
concept SpanRange =
    std::ranges::input_range<S> && std::convertible_to<std::ranges::range_reference_t<S>, storage::ByteSpan>;

// Either kind of sequence, as a forwarded argument.
template <class S>
concept SpanSequence = SpanSource<std::remove_reference_t<S>> || SpanRange<std::remove_reference_t<S>>;

namespace detail {

// One side of the walk: its current non-empty span, if any.
template <class Next>
class WalkSide {
 public:
  explicit WalkSide(Next next) : next_(std::move(next)) { advance(); }

  bool active() const { return current_.has_value(); }
  storage::ByteSpan& current() { return *current_; }

  // Takes the next span of nonzero length, or ends the side.
  void advance() {
    do {
      current_ = next_();
    } while (current_ && current_->length == 0);
  }

 private:
  Next next_;
  std::optional<storage::ByteSpan> current_;
};

template <class S>
auto span_puller(S& spans) {
  if constexpr (SpanSource<S>) {
    return [&spans]() -> std::optional<storage::ByteSpan> { return spans.next(); };
  } else {
    return
        [it = std::ranges::begin(spans), end = std::ranges::end(spans)]() mutable -> std::optional<storage::ByteSpan> {
          if (it == end) return std::nullopt;
          storage::ByteSpan span = *it;
          ++it;
          return span;
        };
  }
}

}  // namespace detail

// Calls visit(source offset, destination offset, length) for every piece.
// Overflow when advancing an offset passes 2^32; InvalidView when one side
// still has bytes after the other has ended. Two empty sequences succeed
// without a call.
// clang-format off
template <class Source, class Destination, class Visit>
  requires SpanSequence<Source> && SpanSequence<Destination> &&
           std::invocable<Visit&, std::uint32_t, std::uint32_t, std::uint32_t>
std::expected<void, storage::StorageError> for_each_copy_span(Source&& source, Destination&& destination,
                                                              Visit&& visit) {
  // clang-format on
  detail::WalkSide src(detail::span_puller(source));
  detail::WalkSide dst(detail::span_puller(destination));
  while (src.active() && dst.active()) {
    storage::ByteSpan& s = src.current();
    storage::ByteSpan& d = dst.current();
    const std::uint32_t length = s.length < d.length ? s.length : d.length;
    visit(s.offset, d.offset, length);
    if (static_cast<std::uint64_t>(s.offset) + length > 0xFFFFFFFFull ||
        static_cast<std::uint64_t>(d.offset) + length > 0xFFFFFFFFull) {
      return std::unexpected(storage::StorageError::overflow());
    }
    s.offset += length;
    d.offset += length;
    s.length -= length;
    d.length -= length;
    if (s.length == 0) src.advance();
    if (d.length == 0) dst.advance();
  }
  if (src.active() || dst.active()) return std::unexpected(storage::StorageError::invalid_view());
  return {};
}

}  // namespace zur_codegen::low::copy
