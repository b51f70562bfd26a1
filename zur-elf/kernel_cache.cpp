/*
 * Decides where compiled kernels are cached and which directory there belongs to a given build.
 * The directory name is a SHA-256 digest over a version text, the target, the source with its
 * quoted includes, the options and the identity of both tools. The order and separators of what is
 * hashed are part of the key, so changing them makes existing entries unreachable. Nothing here
 * builds an entry or checks that its files exist.
 */
#include "zur-elf/kernel_cache.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "zur-elf/file_bytes.hpp"

namespace zur_elf {
namespace {

namespace fs = std::filesystem;

// Fixes the byte order so the key does not depend on the host: 0x0102 in 4 bytes is fed as 02 01
// 00 00. `bytes` must not exceed 8, the buffer's size.
void feed_le(zur_common::Sha256& key, std::uint64_t value, int bytes) {
  std::uint8_t out[8];
  for (int i = 0; i < bytes; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
  key.update(std::span<const std::uint8_t>(out, static_cast<std::size_t>(bytes)));
}

void feed_text(zur_common::Sha256& key, std::string_view text) {
  key.update(text);
  // The zero byte keeps neighbouring texts apart, so "ab", "c" and "a", "bc" hash differently. The
  // explicit length is needed because "\0" as a plain C string is empty.
  key.update(std::string_view("\0", 1));
}

// Appends the UTF-8 text of `bytes`, replacing each maximal invalid subsequence
// by U+FFFD.
std::string decode_lossy(std::span<const std::uint8_t> bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    const std::uint8_t b = bytes[i];
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    std::size_t length = 0;
    // The range of the second byte is narrowed for four lead bytes: E0 and F0 to refuse overlong
    // forms, ED to refuse surrogates, F4 to stay within U+10FFFF.
    std::uint8_t low = 0x80, high = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      length = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      length = 3;
      if (b == 0xE0) low = 0xA0;
      if (b == 0xED) high = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      length = 4;
      if (b == 0xF0) low = 0x90;
      if (b == 0xF4) high = 0x8F;
    }
    if (length == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t k = 1;
    for (; k < length && i + k < n; ++k) {
      const std::uint8_t c = bytes[i + k];
      const bool ok = k == 1 ? (c >= low && c <= high) : (c >= 0x80 && c <= 0xBF);
      if (!ok) break;
    }
    if (k == length) {
      out.append(reinterpret_cast<const char*>(&bytes[i]), length);
    } else {
      out += kReplacement;
    }
    // Skips just the bytes that fitted. E2 82 41 stops at k = 2, gives one replacement, and 41 is
    // then read as "A".
    i += k;
  }
  return out;
}

// The length of the white-space character (Unicode White_Space) at the start of
// `s`, or 0.
std::size_t leading_space(std::string_view s) {
  if (s.empty()) return 0;
  const auto c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  static constexpr std::string_view kWide[] = {
      "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
      "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
      "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (std::string_view w : kWide) {
    if (s.starts_with(w)) return w.size();
  }
  return 0;
}

std::size_t trailing_space(std::string_view s) {
  for (std::size_t width : {std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
    // The match must fill the whole suffix: for " a" at width 2, leading_space gives 1, so nothing
    // is cut.
    if (s.size() >= width && leading_space(s.substr(s.size() - width)) == width) return width;
  }
  return 0;
}

std::string_view trim_start(std::string_view s) {
  while (std::size_t w = leading_space(s)) s.remove_prefix(w);
  return s;
}

std::string_view trim(std::string_view s) {
  s = trim_start(s);
  while (std::size_t w = trailing_space(s)) s.remove_suffix(w);
  return s;
}

// The name of a quoted include line, or none.
std::optional<std::string_view> include_name(std::string_view line) {
  std::string_view rest = trim(line);
  if (!rest.starts_with('#')) return std::nullopt;
  rest = trim_start(rest.substr(1));
  if (!rest.starts_with("include")) return std::nullopt;
  // 7 is the length of "include". The line # include "a.h" gives a.h, while an angle-bracket
  // include fails the quote test below.
  rest = trim_start(rest.substr(7));
  if (!rest.starts_with('"')) return std::nullopt;
  rest.remove_prefix(1);
  std::size_t close = rest.find('"');
  if (close == std::string_view::npos) return std::nullopt;
  return rest.substr(0, close);
}

}  // namespace

KernelCacheRoot choose_kernel_cache_root() {
  using Origin = KernelCacheRoot::Origin;
  if (const char* v = std::getenv("ZUR_KERNEL_CACHE")) return {.path = fs::path(v), .origin = Origin::Named};
  if (const char* v = std::getenv("XDG_CACHE_HOME")) {
    return {.path = fs::path(v) / "tarnwick/kernels", .origin = Origin::Home, .base = fs::path(v)};
  }
  if (const char* v = std::getenv("HOME")) {
    return {.path = fs::path(v) / ".cache/tarnwick/kernels", .origin = Origin::Home, .base = fs::path(v) / ".cache"};
  }
  const char* tmp = std::getenv("TMPDIR");
  const fs::path temporary(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp");
  // Anyone may take the shared name first; a cache another user made there
  // would hand the runner their objects.
  const fs::path shared = temporary / "tarnwick-kernels";
  struct stat info {};
  // lstat judges a symbolic link by its own owner, not its target's. When the name cannot be
  // examined, usually because it does not exist yet, the shared path is taken.
  if (::lstat(shared.c_str(), &info) != 0 || info.st_uid == ::geteuid()) {
    return {.path = shared, .origin = Origin::Temporary};
  }
  return {.path = temporary / fmt::format("tarnwick-kernels-{}", ::geteuid()),
          .origin = Origin::Temporary,
          .passed_over = shared,
          .passed_over_owner = info.st_uid};
}

fs::path kernel_cache_root() { return choose_kernel_cache_root().path; }

bool suppresses_default_optimisation(std::span<const std::string> defines) {
  for (const auto& d : defines) {
    if (d.starts_with("-O")) return true;
  }
  return false;
}

std::expected<void, ElfError> hash_local_source(zur_common::Sha256& key, const fs::path& file,
                                                std::set<fs::path>& visited) {
  std::error_code ec;
  fs::path canonical = fs::canonical(file, ec);
  if (ec) return std::unexpected(ElfError::io(ec));
  // Paths are entered in canonical form before their includes are followed, so include cycles end
  // and a file reached twice is hashed once.
  if (!visited.insert(canonical).second) return {};
  auto bytes = read_file_bytes(file);
  if (!bytes) return std::unexpected(bytes.error());
  key.update(*bytes);
  key.update(std::string_view("\0", 1));

  const std::string text = decode_lossy(*bytes);
  fs::path directory = file.parent_path();
  // A bare file name has no parent path, and its includes are then looked up in the current
  // directory.
  if (directory.empty()) directory = ".";
  std::string_view rest = text;
  while (true) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto name = include_name(line)) {
      fs::path candidate = directory / fs::path(std::string(*name));
      // Nothing is preprocessed, so an include in an inactive branch counts too. One not found
      // beside the including file is skipped without an error and leaves the key unchanged.
      if (fs::is_regular_file(candidate, ec)) {
        feed_text(key, *name);
        auto nested = hash_local_source(key, candidate, visited);
        if (!nested) return nested;
      }
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return {};
}

std::expected<void, ElfError> hash_tool_identity(zur_common::Sha256& key, const fs::path& tool) {
  std::error_code ec;
  fs::path canonical = fs::canonical(tool, ec);
  if (ec) return std::unexpected(ElfError::io(ec));
  struct stat st {};
  if (::stat(canonical.c_str(), &st) != 0) return std::unexpected(ElfError::io_errno(errno));
  // The tool is identified by resolved path, size and modification time, not by its contents, so
  // replacing the file behind the same path normally changes the key.
  key.update(std::string_view(canonical.native()));
  feed_le(key, static_cast<std::uint64_t>(st.st_size), 8);
  // Times before 1970 are fed as zero in both fields, since a negative second count has no
  // unsigned form.
  const bool before_epoch = st.st_mtim.tv_sec < 0;
  feed_le(key, before_epoch ? 0 : static_cast<std::uint64_t>(st.st_mtim.tv_sec), 8);
  feed_le(key, before_epoch ? 0 : static_cast<std::uint64_t>(st.st_mtim.tv_nsec), 4);
  return {};
}

std::expected<std::string, ElfError> kernel_cache_digest(const Toolchain& toolchain, const fs::path& source,
                                                         std::span<const std::string> defines) {
  zur_common::Sha256 key;
  feed_text(key, "tarnwick-kernel-cache-v1");
  feed_text(key, toolchain.target);
  std::set<fs::path> visited;
  if (auto closure = hash_local_source(key, source, visited); !closure) return std::unexpected(closure.error());
  // The default level is hashed as if it had been given: no options and a lone "-O2" feed the same
  // text and share an entry, while "-O3" gets its own. The options are hashed in the order given.
  if (!suppresses_default_optimisation(defines)) feed_text(key, "-O2");
  for (const auto& define : defines) feed_text(key, define);
  if (auto id = hash_tool_identity(key, toolchain.compiler); !id) return std::unexpected(id.error());
  if (auto id = hash_tool_identity(key, toolchain.object_tool); !id) return std::unexpected(id.error());

  return zur_common::to_hex(key.finish());
}

std::expected<CacheEntry, ElfError> cached_artifact(const Toolchain& toolchain, const fs::path& source,
                                                    std::span<const std::string> defines) {
  auto digest = kernel_cache_digest(toolchain, source, defines);
  if (!digest) return std::unexpected(digest.error());
  return entry_under(kernel_cache_root(), std::move(*digest));
}

CacheEntry entry_under(const fs::path& root, std::string digest) {
  CacheEntry entry;
  entry.digest = std::move(digest);
  entry.directory = root / entry.digest;
  entry.artifact.archive = entry.directory / "kernel.gp";
  entry.artifact.object = entry.directory / "kernel.o";
  entry.artifact.metadata = entry.directory / "kernel.json";
  // The extension is replaced on a copy, so the archive path stays kernel.gp and the lock becomes
  // kernel.lock beside it.
  entry.lock = fs::path(entry.artifact.archive).replace_extension("lock");
  return entry;
}

}  // namespace zur_elf
