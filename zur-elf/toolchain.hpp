// The SDK tools that turn device sources into ZUR objects, driven through the
// on-disk kernel cache. Built once from the SDK root, read-only afterwards and
// safe to share between threads; equal compilations are serialised by the lock
// file of their cache entry, across threads and processes.
#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "zur-common/debug.hpp"
#include "zur-elf/elf_error.hpp"
#include "zur-elf/kernel_artifact.hpp"

namespace zur_elf {

struct Toolchain {
  std::filesystem::path compiler;     // <sdk>/bin/zurcc
  std::filesystem::path object_tool;  // <sdk>/bin/zur-objdump
  std::string target;                 // "zur21"

  // Touches no file and cannot fail.
  static Toolchain from_sdk(const std::filesystem::path& sdk_root);

  // The artifact of compiling `source` with `defines` (complete tool arguments
  // such as "-DNAME=value" or "-O3"), reused from the cache when complete.
  // `name` only labels the log events.
  std::expected<KernelArtifact, ElfError> compile(const std::filesystem::path& source, std::string_view name,
                                                  std::span<const std::string> defines) const;
};

void write_debug(zur_common::DebugWriter& w, const Toolchain& t);

}  // namespace zur_elf
