// One copy of bytes inside a tile's memory, from a source shard to a
// destination shard, over a shard handle T: a block id in the tile graph, or
// the empty handle `std::monostate` in cached copy lists that any two shards
// of the same geometry can reuse. `bytes` is the total moved: the block
// length, or rows × row_bytes of a strided copy (saturated at 2^32 − 1).
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <utility>
#include <variant>
#include <vector>

#include "zur-codegen/low/copy/copy_pattern.hpp"
#include "zur-codegen/low/copy/for_each_copy_span.hpp"
#include "zur-codegen/storage/storage_error.hpp"
#include "zur-common/debug.hpp"

namespace zur_codegen::low::copy {

template <class T>
struct CopyOperation {
  T source{};
  std::uint32_t source_offset = 0;
  T destination{};
  std::uint32_t destination_offset = 0;
  std::uint32_t bytes = 0;
  CopyPattern pattern{};

  // The copies that move the n-th source byte onto the n-th destination
  // byte, the two span sequences walked in lockstep, with regular runs
  // merged (coalesce_copies). Between two distinct shards the copies may be
  // reordered by destination offset when that gives fewer copies and no two
  // copies write the same byte; within one shard the walk order is kept,
  // since a copy may then read what an earlier one wrote. Fails with the
  // walk's errors.
  template <class SourceSpans, class DestinationSpans>
  static std::expected<std::vector<CopyOperation>, storage::StorageError> from_spans(
      SourceSpans&& source_spans, DestinationSpans&& destination_spans, T source, T destination);

  friend bool operator==(const CopyOperation&, const CopyOperation&) = default;
};

namespace detail {

// The copy list of one walk, given its pieces as contiguous copies in walk
// order: coalesced, and reordered by destination when `distinct_shards` and
// that gives strictly fewer copies.
std::vector<CopyOperation<std::monostate>> copies_from_pieces(std::vector<CopyOperation<std::monostate>> pieces,
                                                              bool distinct_shards);

}  // namespace detail

template <class T>
template <class SourceSpans, class DestinationSpans>
std::expected<std::vector<CopyOperation<T>>, storage::StorageError> CopyOperation<T>::from_spans(
    SourceSpans&& source_spans, DestinationSpans&& destination_spans, T source, T destination) {
  static_assert(std::equality_comparable<T>, "a copy's shard handle must compare for equality");
  std::vector<CopyOperation<std::monostate>> pieces;
  auto walked = for_each_copy_span(std::forward<SourceSpans>(source_spans),
                                   std::forward<DestinationSpans>(destination_spans),
                                   [&](std::uint32_t from, std::uint32_t to, std::uint32_t length) {
                                     pieces.push_back(CopyOperation<std::monostate>{
                                         .source_offset = from, .destination_offset = to, .bytes = length});
                                   });
  if (!walked) return std::unexpected(walked.error());
  std::vector<CopyOperation> copies;
  for (const auto& copy : detail::copies_from_pieces(std::move(pieces), !(source == destination))) {
    copies.push_back(CopyOperation{source, copy.source_offset, destination, copy.destination_offset, copy.bytes,
                                   copy.pattern});
  }
  return copies;
}

// `CopyOperation { source: BlockValueId(1), source_offset: 0, destination:
// BlockValueId(2), destination_offset: 64, bytes: 12, pattern: Contiguous }`.
template <class T>
void write_debug(zur_common::DebugWriter& w, const CopyOperation<T>& copy) {
  w.record("CopyOperation")
      .field("source", copy.source)
      .field("source_offset", copy.source_offset)
      .field("destination", copy.destination)
      .field("destination_offset", copy.destination_offset)
      .field("bytes", copy.bytes)
      .field("pattern", copy.pattern)
      .finish();
}

}  // namespace zur_codegen::low::copy
