// The shape of one on-tile copy: a single block, or rows of equal length read
// and written at constant byte strides.
#pragma once

#include <cstdint>
#include <variant>

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::low::copy {

struct CopyPattern {
  // One block of the copy's `bytes` bytes.
  struct Contiguous {
    friend bool operator==(const Contiguous&, const Contiguous&) = default;
  };
  // Row r (from 0) is read at source_offset + r·source_stride and written at
  // destination_offset + r·destination_stride.
  struct Strided {
    std::uint32_t rows = 0;
    std::uint32_t row_bytes = 0;
    std::uint32_t source_stride = 0;
    std::uint32_t destination_stride = 0;
    friend bool operator==(const Strided&, const Strided&) = default;
  };

  std::variant<Contiguous, Strided> value;

  friend bool operator==(const CopyPattern&, const CopyPattern&) = default;
};

// `Contiguous`, `Strided { rows: 8, row_bytes: 64, source_stride: 64, destination_stride: 128 }`.
void write_debug(zur_common::DebugWriter& w, const CopyPattern::Contiguous& pattern);
void write_debug(zur_common::DebugWriter& w, const CopyPattern::Strided& pattern);
void write_debug(zur_common::DebugWriter& w, const CopyPattern& pattern);

}  // namespace zur_codegen::low::copy
