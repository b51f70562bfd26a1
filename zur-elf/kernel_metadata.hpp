// What `zur-objdump metadata` says of one compiled kernel: the target it was
// built for, its source file and build arguments, the global symbols its
// object defines and those it leaves undefined. A cache entry is whole only
// when its metadata reads as this record and its object agrees with it, so an
// entry whose files come from different compilations is never reused.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zur-elf/elf_error.hpp"

namespace zur_elf {

struct KernelMetadata {
  std::string target;
  std::string source;
  std::vector<std::string> build_arguments;
  std::vector<std::string> defined_symbols;
  std::vector<std::string> undefined_symbols;
};

// Reads `kernel.json` strictly: every field present with its type. A file
// that cannot be read is `Io`; text that is no JSON, or JSON that is not
// this record, is `Tool` naming what the metadata tool got wrong.
std::expected<KernelMetadata, ElfError> read_kernel_metadata(const std::filesystem::path& metadata);

// Checks that `object` (already inspected as a ZUR object) is the one the
// metadata describes: built for `target`, defining exactly the global
// symbols the metadata lists and leaving exactly its undefined ones open.
// A disagreement is `Tool` naming the first symbol that differs.
std::expected<void, ElfError> check_object_agrees(const KernelMetadata& metadata,
                                                  std::span<const std::uint8_t> object, std::string_view target);

}  // namespace zur_elf
