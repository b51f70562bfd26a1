// The three files of one kernel cache entry. The object is what the link
// reads; the entry is reused only when the archive is there, the metadata
// reads and the object agrees with it (kernel_metadata.hpp).
#pragma once

#include <expected>
#include <filesystem>
#include <string>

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

  // How a link error names this artifact's object: "kernel cache entry
  // \"<entry directory>\"", as a failed build of the entry names it.
  std::string origin() const;
};

void write_debug(zur_common::DebugWriter& w, const KernelArtifact& a);

}  // namespace zur_elf
