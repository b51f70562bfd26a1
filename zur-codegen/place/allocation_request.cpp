/*
 * Gives the memory element size of a memory class and a debug record of a request; the interleaved
 * class is the one tested for, so a class added later would take the 0x4000 size unless handled
 * here.
 */
#include "zur-codegen/place/allocation_request.hpp"

#include "zur-common/debug.hpp"

namespace zur_codegen::place {

std::uint32_t bank_size(mid::layout::MemoryClass memory_class) {
  return memory_class == mid::layout::MemoryClass::Zur21Interleaved ? 0x8000 : 0x4000;
}

void write_debug(zur_common::DebugWriter& w, const AllocationRequest& request) {
  w.record("AllocationRequest")
      .field("members", request.members)
      .field("conflicts", request.conflicts)
      .field("bank_stride", request.bank_stride)
      .field("first", request.first)
      .field("last", request.last)
      .field("bytes", request.bytes)
      .field("alignment", request.alignment)
      .field("class", request.memory_class)
      .finish();
}

}  // namespace zur_codegen::place
