// Merges regular runs of copies into one copy each: equal rows at constant
// source and destination strides become one strided copy (or one contiguous
// copy when the rows touch on both sides). Copies keep their order; short
// runs of large, 8-byte aligned rows stay separate contiguous copies.
#pragma once

#include <cstddef>
#include <span>
#include <variant>
#include <vector>

#include "zur-codegen/low/copy/copy_operation.hpp"

namespace zur_codegen::low::copy {

namespace detail {

// One copy of the coalesced list: input copy `first` with its shards, and
// `copy` its offsets, size and pattern (the input's own for an unmerged copy).
struct CoalescedCopy {
  std::size_t first = 0;
  CopyOperation<std::monostate> copy;
};

std::vector<CoalescedCopy> coalesce_runs(std::span<const CopyOperation<std::monostate>> copies);

}  // namespace detail

// The input is taken to hold contiguous copies between one source and one
// destination shard, as a lockstep walk makes them; shards and patterns are
// not examined. A merged run takes the shards of its first copy.
template <class T>
std::vector<CopyOperation<T>> coalesce_copies(std::vector<CopyOperation<T>> copies) {
  std::vector<CopyOperation<std::monostate>> shapes;
  shapes.reserve(copies.size());
  for (const CopyOperation<T>& copy : copies) {
    shapes.push_back(CopyOperation<std::monostate>{
        .source_offset = copy.source_offset, .destination_offset = copy.destination_offset, .bytes = copy.bytes,
        .pattern = copy.pattern});
  }
  std::vector<CopyOperation<T>> out;
  for (const detail::CoalescedCopy& merged : detail::coalesce_runs(shapes)) {
    CopyOperation<T> copy = std::move(copies[merged.first]);
    copy.source_offset = merged.copy.source_offset;
    copy.destination_offset = merged.copy.destination_offset;
    copy.bytes = merged.copy.bytes;
    copy.pattern = merged.copy.pattern;
    out.push_back(std::move(copy));
  }
  return out;
}

}  // namespace zur_codegen::low::copy
