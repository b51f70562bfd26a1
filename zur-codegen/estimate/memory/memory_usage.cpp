/*
 * Prints a usage as a named debug record that holds the two byte counts, standard first.
 */
#include "zur-codegen/estimate/memory/memory_usage.hpp"

#include "zur-common/debug.hpp"

namespace zur_codegen::estimate::memory {

void write_debug(zur_common::DebugWriter& w, const MemoryUsage& usage) {
  w.record("MemoryUsage").field("standard", usage.standard).field("interleaved", usage.interleaved).finish();
}

}  // namespace zur_codegen::estimate::memory
