// The on-disk kernel cache: where its root lies and how an entry is named. An
// entry directory is the SHA-256 digest of everything that determines the
// compiled output: target, source closure, optimisation flag, defines and the
// identity of both tools.
#pragma once

#include <sys/types.h>

#include <cstdint>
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

// Where the cache lies, and whose choice that was.
struct KernelCacheRoot {
  enum class Origin : std::uint8_t {
    // ZUR_KERNEL_CACHE: the user's own directory, used as given.
    Named,
    // Below XDG_CACHE_HOME or HOME/.cache: "tarnwick" and "tarnwick/kernels"
    // are the program's own names there.
    Home,
    // In the temporary directory, which others share: the runner's alone.
    Temporary,
  };
  std::filesystem::path path{};
  Origin origin = Origin::Named;
  // Home: the directory the program's names go below.
  std::filesystem::path base{};
  // Temporary: the shared name, when another user holds it and the private
  // one is used instead; and that user.
  std::filesystem::path passed_over{};
  uid_t passed_over_owner = 0;
};

// ZUR_KERNEL_CACHE itself, else XDG_CACHE_HOME/tarnwick/kernels, else
// HOME/.cache/tarnwick/kernels, else <temporary directory>/tarnwick-kernels
// when that is missing or the runner's own, else the runner's private
// <temporary directory>/tarnwick-kernels-<uid>. Creates nothing.
KernelCacheRoot choose_kernel_cache_root();
std::filesystem::path kernel_cache_root();

struct CacheEntry {
  std::string digest;  // 64 lowercase hexadecimal digits
  std::filesystem::path directory;
  std::filesystem::path lock;  // kernel.lock
  KernelArtifact artifact;
};

// Whether a define such as "-O3" replaces the automatic "-O2".
bool suppresses_default_optimisation(std::span<const std::string> defines);

// The name of the entry of a compilation: the digest of its key, as 64
// lowercase hexadecimal digits.
std::expected<std::string, ElfError> kernel_cache_digest(const Toolchain& toolchain,
                                                         const std::filesystem::path& source,
                                                         std::span<const std::string> defines);

// Computes the key and names the entry under the current cache root; creates nothing.
std::expected<CacheEntry, ElfError> cached_artifact(const Toolchain& toolchain, const std::filesystem::path& source,
                                                    std::span<const std::string> defines);

// The entry `digest` under the cache root `root`.
CacheEntry entry_under(const std::filesystem::path& root, std::string digest);

// Feeds the source closure of `file`: its bytes once per key, then each quoted
// local include that names an existing file, with that file's closure.
std::expected<void, ElfError> hash_local_source(zur_common::Sha256& key, const std::filesystem::path& file,
                                                std::set<std::filesystem::path>& visited);

// Feeds the canonical path, size and modification time of a tool.
std::expected<void, ElfError> hash_tool_identity(zur_common::Sha256& key, const std::filesystem::path& tool);

}  // namespace zur_elf
