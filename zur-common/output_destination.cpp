#include "zur-common/output_destination.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <deque>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace zur_common {
namespace {

namespace fs = std::filesystem;

// As many links as the kernel follows in one lookup.
constexpr int kMaxSymlinks = 40;

DestinationError os_failure(int error) {
  const std::error_code code(error, std::generic_category());
  return {code, code.message()};
}

// Once a link was followed, the place the error was met is no longer the
// path the user gave, so it is named too.
DestinationError os_failure_at(int error, const fs::path& where, bool followed) {
  DestinationError failure = os_failure(error);
  if (followed) failure.reason = fmt::format("{} ({})", failure.reason, where.string());
  return failure;
}

bool shared_sticky(const struct stat& info) { return (info.st_mode & S_ISVTX) != 0 && (info.st_mode & S_IWOTH) != 0; }

// The rule the kernel applies to links when asked to protect them: in a
// sticky world-writable directory only the runner's links and those of the
// directory's owner are followed.
std::expected<void, DestinationError> may_follow(const fs::path& directory, const fs::path& link,
                                                 const struct stat& link_info) {
  struct stat info {};
  if (::stat(directory.c_str(), &info) != 0) return std::unexpected(os_failure(errno));
  if (!shared_sticky(info) || link_info.st_uid == ::geteuid() || link_info.st_uid == info.st_uid) return {};
  return std::unexpected(DestinationError{
      std::error_code(EACCES, std::generic_category()),
      fmt::format("symlink {} in the sticky world-writable directory {} belongs to uid {}, neither the runner "
                  "nor the directory's owner: not followed",
                  link.string(), directory.string(), link_info.st_uid)});
}

// Whether the runner may look up and make names in `directory`, a directory
// on the way. Anyone may swap what lies in a world-writable directory without
// the sticky bit, and a stranger's directory in a shared sticky one is theirs
// to fill with links: in neither did the runner mean its output to land. A
// directory shared on purpose (group-writable, or another user's outside a
// shared sticky one) stays usable.
std::expected<void, DestinationError> may_enter(const fs::path& directory) {
  struct stat info {};
  if (::stat(directory.c_str(), &info) != 0) return std::unexpected(os_failure(errno));
  if ((info.st_mode & S_IWOTH) != 0 && (info.st_mode & S_ISVTX) == 0) {
    return std::unexpected(DestinationError{
        std::error_code(EACCES, std::generic_category()),
        fmt::format("directory {} is world-writable without the sticky bit: any user may replace what is in it",
                    directory.string())});
  }
  const uid_t owner = info.st_uid;
  if (owner == ::geteuid() || owner == 0 || directory == directory.parent_path()) return {};
  const fs::path parent = directory.parent_path();
  struct stat parent_info {};
  if (::stat(parent.c_str(), &parent_info) != 0) return std::unexpected(os_failure(errno));
  if (!shared_sticky(parent_info) || owner == parent_info.st_uid) return {};
  return std::unexpected(DestinationError{
      std::error_code(EACCES, std::generic_category()),
      fmt::format("directory {} in the sticky world-writable directory {} belongs to uid {}, neither the runner, "
                  "root nor that directory's owner: not written into",
                  directory.string(), parent.string(), owner)});
}

std::expected<std::string, DestinationError> link_target(const fs::path& link, const struct stat& info) {
  std::vector<char> target(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : PATH_MAX) + 1);
  const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
  if (n < 0) return std::unexpected(os_failure(errno));
  if (static_cast<std::size_t>(n) == target.size()) return std::unexpected(os_failure(ENAMETOOLONG));
  return std::string(target.data(), static_cast<std::size_t>(n));
}

// Where the walk stopped: the last component in its (existing, symlink-free)
// directory, with what is there, if anything.
struct Reached {
  fs::path directory;
  fs::path name;
  std::optional<struct stat> info;
  // With `Parents::Created`: the components below `directory` still to be made.
  fs::path missing;
};

// A component still to walk, and whether a link's target brought it.
struct Component {
  std::string name;
  bool from_link = false;
};

bool only_current(const std::deque<Component>& pending) {
  return std::ranges::all_of(pending, [](const Component& c) { return c.name.empty() || c.name == "."; });
}

void push_front_components(std::deque<Component>& pending, const fs::path& path, bool from_link) {
  std::vector<Component> names;
  for (const fs::path& element : path) names.push_back(Component{element.string(), from_link});
  pending.insert(pending.begin(), names.begin(), names.end());
}

// Resolves `path` one component at a time, every symlink on the way (in a
// directory as well as at the end) checked by `may_follow` before it is read.
std::expected<Reached, DestinationError> walk(const fs::path& path, Parents parents) {
  if (path.empty()) return std::unexpected(os_failure(ENOENT));
  fs::path at("/");
  std::deque<Component> pending;
  push_front_components(pending, path, false);
  // A relative path is looked up below the working directory by name, so
  // every directory above it is on the way too (getcwd holds no symlink).
  if (!path.is_absolute()) {
    std::error_code error;
    const fs::path working = fs::current_path(error);
    if (error) return std::unexpected(DestinationError{error, error.message()});
    push_front_components(pending, working, false);
  }
  // Each directory a name is looked up in is checked once, before the lookup.
  std::optional<fs::path> entered;
  const auto enter = [&]() -> std::expected<void, DestinationError> {
    if (entered == at) return {};
    if (auto allowed = may_enter(at); !allowed) return allowed;
    entered = at;
    return {};
  };
  int links = 0;
  bool followed = false;
  while (!pending.empty()) {
    const Component component = std::move(pending.front());
    pending.pop_front();
    const std::string& name = component.name;
    if (name.empty() || name == ".") continue;
    if (name == "/") {
      at = "/";
      continue;
    }
    if (name == "..") {
      // `at` holds no symlink, so its parent is the real one.
      at = at.parent_path();
      continue;
    }
    const bool last = only_current(pending);
    const fs::path candidate = at / name;
    if (auto allowed = enter(); !allowed) return std::unexpected(allowed.error());
    struct stat info {};
    if (::lstat(candidate.c_str(), &info) != 0) {
      const int error = errno;
      if (error == ENOENT && last) return Reached{at, name, std::nullopt, {}};
      // Making directories never goes through a dangling link: its name is taken.
      if (error == ENOENT && parents == Parents::Created && !component.from_link) {
        fs::path missing(name);
        for (const Component& rest : pending) missing /= rest.name;
        return Reached{at, {}, std::nullopt, missing};
      }
      return std::unexpected(os_failure_at(error, candidate, followed));
    }
    if (S_ISLNK(info.st_mode)) {
      if (++links > kMaxSymlinks) return std::unexpected(os_failure(ELOOP));
      if (auto allowed = may_follow(at, candidate, info); !allowed) return std::unexpected(allowed.error());
      auto target = link_target(candidate, info);
      if (!target) return std::unexpected(target.error());
      push_front_components(pending, fs::path(*target), true);
      followed = true;
      continue;
    }
    if (last) return Reached{at, name, info, {}};
    if (!S_ISDIR(info.st_mode)) return std::unexpected(os_failure_at(ENOTDIR, candidate, followed));
    at = candidate;
  }
  // The path ends on a directory ("/", "a/..").
  if (auto allowed = enter(); !allowed) return std::unexpected(allowed.error());
  struct stat info {};
  if (::stat(at.c_str(), &info) != 0) return std::unexpected(os_failure(errno));
  return Reached{at, {}, info, {}};
}

DestinationError not_regular(const char* what) {
  return {std::error_code(EINVAL, std::generic_category()), fmt::format("{}, not a regular file", what)};
}

std::expected<void, DestinationError> writable(const fs::path& path, int mode) {
  if (::faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS) != 0) {
    return std::unexpected(os_failure_at(errno, path, true));
  }
  return {};
}

// A stream in a directory others may write to, left there by a stranger,
// would hand the output to whoever reads it (or hold the run until someone
// does): as the kernel protects such FIFOs, only the runner's own and the
// directory owner's are opened.
std::expected<void, DestinationError> stream_trusted(const Reached& reached, const char* what) {
  const uid_t owner = reached.info->st_uid;
  if (owner == ::geteuid()) return {};
  struct stat info {};
  if (::stat(reached.directory.c_str(), &info) != 0) return std::unexpected(os_failure(errno));
  const bool others_write = (info.st_mode & (S_ISVTX | S_IWOTH)) != 0;
  if (!others_write || owner == info.st_uid) return {};
  const fs::path path = reached.directory / reached.name;
  return std::unexpected(DestinationError{
      std::error_code(EACCES, std::generic_category()),
      fmt::format("{} {} in the shared directory {} belongs to uid {}, neither the runner nor the directory's "
                  "owner: not opened",
                  what, path.string(), reached.directory.string(), owner)});
}

}  // namespace

std::expected<OutputDestination, DestinationError> output_destination(const fs::path& path, Streams streams,
                                                                       Parents parents) {
  // A name ending in a slash names a directory.
  if (!path.empty() && !path.has_filename()) return std::unexpected(os_failure(EISDIR));
  auto reached = walk(path, parents);
  if (!reached) return std::unexpected(reached.error());
  OutputDestination destination;
  destination.directory = reached->directory;
  destination.path = reached->directory / (reached->missing.empty() ? reached->name : reached->missing);
  if (!reached->info) return destination;
  const mode_t mode = reached->info->st_mode;
  if (S_ISDIR(mode)) return std::unexpected(os_failure(EISDIR));
  if (S_ISREG(mode)) {
    destination.kind = OutputDestination::Kind::Regular;
    destination.permissions = mode & 0777;
    destination.owner = reached->info->st_uid;
    return destination;
  }
  const char* what = S_ISFIFO(mode)  ? "a FIFO"
                     : S_ISCHR(mode) ? "a character device"
                     : S_ISBLK(mode) ? "a block device"
                                     : "a socket";
  // Only what a plain open can write is written in place: a disk or a socket never.
  if (streams == Streams::Refused || !(S_ISFIFO(mode) || S_ISCHR(mode))) return std::unexpected(not_regular(what));
  if (auto trusted = stream_trusted(*reached, what); !trusted) return std::unexpected(trusted.error());
  destination.kind = OutputDestination::Kind::Stream;
  destination.owner = reached->info->st_uid;
  return destination;
}

// In a sticky directory only a file's owner, the directory's owner and root
// may rename over it, so another user's file there cannot be replaced.
std::expected<void, DestinationError> replaceable(const OutputDestination& destination) {
  const uid_t runner = ::geteuid();
  if (destination.kind != OutputDestination::Kind::Regular || destination.owner == runner || runner == 0) return {};
  struct stat info {};
  if (::stat(destination.directory.c_str(), &info) != 0) return std::unexpected(os_failure(errno));
  if ((info.st_mode & S_ISVTX) == 0 || info.st_uid == runner) return {};
  return std::unexpected(DestinationError{
      std::error_code(EPERM, std::generic_category()),
      fmt::format("{} in the sticky directory {} belongs to uid {}: only its owner can replace it",
                  destination.path.string(), destination.directory.string(), destination.owner)});
}

std::expected<OutputDestination, DestinationError> check_output_file(const fs::path& path, Streams streams,
                                                                     Parents parents) {
  auto destination = output_destination(path, streams, parents);
  if (!destination) return destination;
  // A stream is opened for writing; a file is made or replaced by a rename in its directory.
  const auto allowed = destination->kind == OutputDestination::Kind::Stream
                           ? writable(destination->path, W_OK)
                           : writable(destination->directory, W_OK | X_OK);
  if (!allowed) return std::unexpected(allowed.error());
  if (auto replacing = replaceable(*destination); !replacing) return std::unexpected(replacing.error());
  return destination;
}

std::expected<void, DestinationError> check_output_directory(const fs::path& path) {
  auto reached = walk(path, Parents::Created);
  if (!reached) return std::unexpected(reached.error());
  if (!reached->info) return writable(reached->directory, W_OK | X_OK);
  const fs::path directory = reached->directory / reached->name;
  if (!S_ISDIR(reached->info->st_mode)) return std::unexpected(os_failure(ENOTDIR));
  // The files go into it: it is on their way.
  if (auto allowed = may_enter(directory); !allowed) return allowed;
  return writable(directory, W_OK | X_OK);
}

std::expected<void, DestinationError> make_output_directories(const fs::path& path) {
  // Each round makes one directory or ends; a name someone else made first
  // costs a round, which the walk then judges.
  const auto depth = static_cast<int>(std::distance(path.begin(), path.end()));
  for (int round = 0; round <= depth + kMaxSymlinks; ++round) {
    auto reached = walk(path, Parents::Created);
    if (!reached) return std::unexpected(reached.error());
    if (reached->info) {
      const fs::path directory = reached->directory / reached->name;
      if (!S_ISDIR(reached->info->st_mode)) return std::unexpected(os_failure(ENOTDIR));
      return may_enter(directory);
    }
    const fs::path next = reached->directory / (reached->missing.empty() ? reached->name : *reached->missing.begin());
    if (::mkdir(next.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(os_failure_at(errno, next, true));
  }
  return std::unexpected(os_failure(ELOOP));
}

}  // namespace zur_common
