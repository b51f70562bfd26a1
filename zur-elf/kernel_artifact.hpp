// The three files of one kernel cache entry. Only `object` is ever read; the
// archive and the metadata must exist for the entry to be reused.
#pragma once

#include <expected>
#include <filesystem>

#include "zur-common/debug.hpp"
#include "zur-elf/elf_error.hpp"
#include "zur-elf/object_summary.hpp"

namespace zur_elf {

struct KernelArtifact {
  std::filesystem::path archive;   // kernel.gp, written by zurcc
  std::filesystem::path object;    // kernel.o, zur-objdump "extract"
  std::filesystem::path metadata;  // kernel.json, zur-objdump "metadata"

  // Reads `object` and checks it with `inspect_object`.
  std::expected<ObjectSummary, ElfError> inspect() const;
};

void write_debug(zur_common::DebugWriter& w, const KernelArtifact& a);

}  // namespace zur_elf
