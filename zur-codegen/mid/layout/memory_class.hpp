// The class of tile memory that holds a tensor's shards.
#pragma once

#include <cstdint>

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::mid::layout {

class Hasher;

enum class MemoryClass : std::uint8_t { Zur21Standard, Zur21Interleaved };

// `Zur21Standard`, `Zur21Interleaved`.
void write_debug(zur_common::DebugWriter& w, MemoryClass memory_class);
void hash_append(Hasher& h, MemoryClass memory_class);

}  // namespace zur_codegen::mid::layout
