/*
 * Prints a memory class by name and feeds it to the hasher.
 */
#include "zur-codegen/mid/layout/memory_class.hpp"

#include "zur-codegen/mid/layout/hasher.hpp"
#include "zur-common/debug.hpp"

namespace zur_codegen::mid::layout {

void write_debug(zur_common::DebugWriter& w, MemoryClass memory_class) {
  w.unit(memory_class == MemoryClass::Zur21Standard ? "Zur21Standard" : "Zur21Interleaved");
}

// Hashes the enumerator's number, so reordering the enumerators changes the hashes.
void hash_append(Hasher& h, MemoryClass memory_class) { h.word(static_cast<std::uint8_t>(memory_class)); }

}  // namespace zur_codegen::mid::layout
