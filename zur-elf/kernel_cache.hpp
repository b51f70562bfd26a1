// The on-disk kernel cache: where its root lies and how an entry is named. An
// entry directory is the SHA-256 digest of everything that determines the
// compiled output: target, source closure, optimisation flag, defines and the
// identity of both tools.
#pragma once

#include <expected>
#include <filesystem>
#include <set>
#include <span>
#include <string>

#include "zur-common/sha256.hpp"
#include "zur-elf/elf_error.hpp"
#include "zur-elf/kernel_artifact.hpp"
#include "zur-elf/toolchain.hpp"

namespace zur_elf {

// ZUR_KERNEL_CACHE itself, else XDG_CACHE_HOME/tarnwick/kernels, else
// HOME/.cache/tarnwick/kernels, else <temporary directory>/tarnwick-kernels.
std::filesystem::path kernel_cache_root();

struct CacheEntry {
  std::string digest;  // 64 lowercase hexadecimal digits
  std::filesystem::path directory;
  std::filesystem::path lock;  // kernel.lock
  KernelArtifact artifact;
};

// Whether a define such as "-O3" replaces the automatic "-O2".
bool suppresses_default_optimisation(std::span<const std::string> defines);

// Computes the key and names the entry under the current cache root; creates nothing.
std::expected<CacheEntry, ElfError> cached_artifact(const Toolchain& toolchain, const std::filesystem::path& source,
                                                    std::span<const std::string> defines);

// Feeds the source closure of `file`: its bytes once per key, then each quoted
// local include that names an existing file, with that file's closure.
std::expected<void, ElfError> hash_local_source(zur_common::Sha256& key, const std::filesystem::path& file,
                                                std::set<std::filesystem::path>& visited);

// Feeds the canonical path, size and modification time of a tool.
std::expected<void, ElfError> hash_tool_identity(zur_common::Sha256& key, const std::filesystem::path& tool);

}  // namespace zur_elf
