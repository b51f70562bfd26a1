// Bytes in use on one tile, per memory class: standard and interleaved.
#pragma once

#include <cstdint>

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::estimate::memory {

struct MemoryUsage {
  std::uint64_t standard = 0;
  std::uint64_t interleaved = 0;

  friend bool operator==(const MemoryUsage&, const MemoryUsage&) = default;
};

// `MemoryUsage { standard: 1, interleaved: 2 }`.
void write_debug(zur_common::DebugWriter& w, const MemoryUsage& usage);

}  // namespace zur_codegen::estimate::memory
