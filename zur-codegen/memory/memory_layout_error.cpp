/*
 * Turns a layout error into a readable sentence or a debug record. Both functions switch on the
 * kind and print only the fields that belong to it, so the unused fields of the other kinds never
 * show up.
 */
#include "zur-codegen/memory/memory_layout_error.hpp"

#include <fmt/format.h>

namespace zur_codegen::memory {

std::string MemoryLayoutError::message() const {
  switch (kind) {
    case Kind::InvalidRequest: return fmt::format("invalid tile-memory request for {}", name);
    case Kind::Overlap:
      return fmt::format("tile-memory region {} at 0x{:x}..0x{:x} overlaps another allocation", name, start, end);
    case Kind::NoRange: return fmt::format("no tile-memory range can satisfy {} ({} bytes)", name, bytes);
  }
  // Reached only if `kind` holds a value outside the enumeration, since the cases above all
  // return.
  return {};
}

void write_debug(zur_common::DebugWriter& w, const MemoryLayoutError& e) {
  switch (e.kind) {
    case MemoryLayoutError::Kind::InvalidRequest:
      w.record("InvalidRequest").field("name", e.name).finish();
      return;
    case MemoryLayoutError::Kind::Overlap:
      w.record("Overlap").field("name", e.name).field("start", e.start).field("end", e.end).finish();
      return;
    case MemoryLayoutError::Kind::NoRange:
      w.record("NoRange").field("name", e.name).field("bytes", e.bytes).finish();
      return;
  }
}

}  // namespace zur_codegen::memory
