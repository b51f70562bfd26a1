// The byte order in which a view is walked for an on-tile copy or an
// exchange. Two walks in the same order over views of equal shape pair equal
// elements.
#pragma once

#include <cstdint>

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::low::copy {

enum class CopyOrder : std::uint8_t {
  // Elements in logical (row-major coordinate) order.
  Semantic = 0,
  // Bytes in the order they lie in the shard's storage.
  Physical = 1,
  // The exchange panels of the view, each in storage order.
  Panels = 2,
};

// `Semantic`, `Physical`, `Panels`.
void write_debug(zur_common::DebugWriter& w, CopyOrder order);

}  // namespace zur_codegen::low::copy
