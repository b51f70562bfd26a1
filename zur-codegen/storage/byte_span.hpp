// One contiguous run of bytes in a shard's storage, counted from the start of
// that storage.
#pragma once

#include <cstdint>

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::storage {

struct ByteSpan {
  std::uint32_t offset = 0;
  std::uint32_t length = 0;

  friend bool operator==(const ByteSpan&, const ByteSpan&) = default;
};

// `ByteSpan { offset: 20, length: 8 }`.
void write_debug(zur_common::DebugWriter& w, const ByteSpan& span);

}  // namespace zur_codegen::storage
