/*
 * Writes one linked segment as a debug record of its three numbers.
 */
#include "zur-elf/linked_image.hpp"

namespace zur_elf {

void write_debug(zur_common::DebugWriter& w, const LinkedSegment& s) {
  w.record("LinkedSegment").field("offset", s.offset).field("size", s.size).field("address", s.address).finish();
}

}  // namespace zur_elf
