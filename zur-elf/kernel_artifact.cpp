/*
 * Reads a cache entry's object afresh on each inspection, passes a read error on, and names or
 * prints the entry for messages.
 */
#include "zur-elf/kernel_artifact.hpp"

#include "zur-elf/file_bytes.hpp"

namespace zur_elf {

std::expected<ObjectSummary, ElfError> KernelArtifact::inspect() const {
  auto bytes = read_file_bytes(object);
  if (!bytes) return std::unexpected(bytes.error());
  return inspect_object(*bytes);
}

std::string KernelArtifact::origin() const {
  // The object's parent directory is the entry directory.
  return "kernel cache entry " + zur_common::debug_string(object.parent_path());
}

void write_debug(zur_common::DebugWriter& w, const KernelArtifact& a) {
  w.record("KernelArtifact").field("archive", a.archive).field("object", a.object).field("metadata", a.metadata).finish();
}

}  // namespace zur_elf
