/*
 * Builds temporary names, reads them back, and sweeps a directory of those whose embedded process
 * id no longer runs. The sweep lists the names first, then takes each through parsing, the
 * liveness check and a look at its owner and type before unlinking it or handing a directory to
 * the recursive removal. Names are resolved relative to an open descriptor, and failures are
 * skipped without a report, so a caller learns just which names went.
 */
#include "zur-common/temporary_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace zur_common {
namespace {

// Deep enough for anything a tool builds in a temporary directory; a deeper
// tree is left rather than followed down without end.
constexpr int kMaxDepth = 32;

// The names in the open directory `directory`, read through a descriptor of
// its own so that the caller's stays where it is.
std::vector<std::string> names_in(int directory) {
  std::vector<std::string> names;
  // A dup would share its read offset with `directory`; opening "." gives an independent one.
  const int own = ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return names;
  DIR* listing = ::fdopendir(own);
  // fdopendir takes over the descriptor only on success, so here it still has to be closed.
  if (listing == nullptr) {
    ::close(own);
    return names;
  }
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(listing);
  return names;
}

void remove_tree(int directory, const std::string& name, int depth) {
  // Unlinking first settles files and links without opening them. A directory is refused with
  // EISDIR on Linux and EPERM under POSIX, and only those two lead on to the descent.
  if (::unlinkat(directory, name.c_str(), 0) == 0 || (errno != EISDIR && errno != EPERM)) return;
  if (depth >= kMaxDepth) return;
  const int inner = ::openat(directory, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (inner < 0) return;
  // Children go first because AT_REMOVEDIR takes only an empty directory; if one stays, so does
  // its parent.
  for (const std::string& child : names_in(inner)) remove_tree(inner, child, depth + 1);
  ::close(inner);
  ::unlinkat(directory, name.c_str(), AT_REMOVEDIR);
}

// The decimal number at the end of `name` after its last dot, which is cut off.
std::optional<std::uint64_t> cut_last_number(std::string_view& name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == name.size()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : name.substr(dot + 1)) {
    // Checked before multiplying, so `value` stays below 2^36 and cannot wrap.
    if (c < '0' || c > '9' || value > 0xFFFFFFFFu) return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  name = name.substr(0, dot);
  return value;
}

}  // namespace

std::string temporary_name(std::string_view target, pid_t writer, std::uint64_t n) {
  return fmt::format(".{}.{}.{}.tmp", target, writer, n);
}

std::optional<TemporaryName> parse_temporary_name(std::string_view name) {
  if (!name.starts_with('.') || !name.ends_with(".tmp")) return std::nullopt;
  name.remove_suffix(4);
  // Cutting from the end lets a target contain dots: ".a.txt.12.3" loses 3, then 12, and leaves
  // ".a.txt".
  if (!cut_last_number(name)) return std::nullopt;
  const auto pid = cut_last_number(name);
  // Zero would make kill address the caller's process group.
  if (!pid || *pid == 0 || *pid > 0x7FFFFFFFu) return std::nullopt;
  name.remove_prefix(1);
  // `target` points into the caller's characters and must not outlive them.
  return TemporaryName{name, static_cast<pid_t>(*pid)};
}

bool writer_gone(pid_t writer) { return ::kill(writer, 0) != 0 && errno == ESRCH; }

std::vector<std::string> remove_gone_writers_temporaries(int directory, const Leftovers& which) {
  std::vector<std::string> removed;
  const pid_t self = ::getpid();
  const uid_t runner = ::geteuid();
  for (const std::string& name : names_in(directory)) {
    const auto temporary = parse_temporary_name(name);
    if (!temporary || (which.target && temporary->target != *which.target)) continue;
    // This process is running by definition, so for its own id the flag alone decides.
    if (temporary->writer == self ? !which.this_process_too : !writer_gone(temporary->writer)) continue;
    struct stat info {};
    if (::fstatat(directory, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (which.runners_only && info.st_uid != runner) continue;
    if (S_ISDIR(info.st_mode)) {
      if (!which.directories) continue;
      remove_tree(directory, name, 0);
    } else if (::unlinkat(directory, name.c_str(), 0) != 0) {
      continue;
    }
    // remove_tree reports nothing, so a second look tells whether the name is really gone.
    struct stat after {};
    if (::fstatat(directory, name.c_str(), &after, AT_SYMLINK_NOFOLLOW) != 0) removed.push_back(name);
  }
  return removed;
}

void remove_tree_at(int directory, const std::string& name) { remove_tree(directory, name, 0); }

}  // namespace zur_common
