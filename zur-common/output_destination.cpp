#include "zur-common/output_destination.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "zur-common/file_descriptor.hpp"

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

// Rounds of a make or an open that other processes keep changing under it.
constexpr int kMaxRaces = 8;

std::expected<struct stat, DestinationError> status_of(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::unexpected(os_failure(errno));
  return info;
}

// ---- The rule for a folder others control ----
// Whether the program may follow a link, look up a name, open a stream,
// replace a file or make something of its own in a directory depends on one
// thing: how far users other than the runner control that directory.
// - Open to all (world-writable without the sticky bit): anyone may swap
//   anything in it at any moment, so nothing is looked up in it.
// - Shared sticky (world-writable with the sticky bit, a shared /tmp): each
//   user's names are their own to swap, so only what the runner or the
//   directory's owner put there is trusted (and a directory of root's).
// - Shared with a group on purpose (group-writable, not world-writable), or
//   another user's directory elsewhere: used as given. What the program makes
//   in a group's directory stays writable by the group, and by nobody else.
// Streams and replacements follow the kernel's own stricter reading of
// sticky directories, which counts one a group shares too.

bool open_to_all(const struct stat& directory) {
  return (directory.st_mode & S_IWOTH) != 0 && (directory.st_mode & S_ISVTX) == 0;
}

bool shared_sticky(const struct stat& directory) {
  return (directory.st_mode & S_ISVTX) != 0 && (directory.st_mode & S_IWOTH) != 0;
}

bool group_shared(const struct stat& directory) {
  return (directory.st_mode & S_IWGRP) != 0 && (directory.st_mode & S_IWOTH) == 0;
}

// Where the kernel guards FIFOs and devices against planting: a sticky
// directory, or one anyone writes to.
bool guards_streams(const struct stat& directory) { return (directory.st_mode & (S_ISVTX | S_IWOTH)) != 0; }

// What the runner or the directory's owner put in a shared directory is
// trusted there; anyone else's is a stranger's.
bool put_by_trusted(uid_t owner, const struct stat& directory) {
  return owner == ::geteuid() || owner == directory.st_uid;
}

// The rule the kernel applies to links when asked to protect them: in a
// sticky world-writable directory only the runner's links and those of the
// directory's owner are followed.
std::expected<void, DestinationError> may_follow(const fs::path& directory, const fs::path& link,
                                                 const struct stat& link_info) {
  auto info = status_of(directory);
  if (!info) return std::unexpected(info.error());
  if (!shared_sticky(*info) || put_by_trusted(link_info.st_uid, *info)) return {};
  return std::unexpected(DestinationError{
      std::error_code(EACCES, std::generic_category()),
      fmt::format("symlink {} in the sticky world-writable directory {} belongs to uid {}, neither the runner "
                  "nor the directory's owner: not followed",
                  link.string(), directory.string(), link_info.st_uid)});
}

// Whether the runner may look up and make names in `directory`, a directory
// on the way. Anyone may swap what lies in a directory open to all, and a
// stranger's directory in a shared sticky one is theirs to fill with links:
// in neither did the runner mean its output to land. The runner's own open
// directory is refused too, with what would make it usable.
std::expected<void, DestinationError> may_enter(const fs::path& directory) {
  auto info = status_of(directory);
  if (!info) return std::unexpected(info.error());
  if (open_to_all(*info)) {
    std::string reason = fmt::format(
        "directory {} is world-writable without the sticky bit: any user may replace what is in it",
        directory.string());
    if (info->st_uid == ::geteuid()) {
      reason += "; remove its write permission for others (chmod o-w) or set the sticky bit (chmod +t)";
    }
    return std::unexpected(DestinationError{std::error_code(EACCES, std::generic_category()), std::move(reason)});
  }
  const uid_t owner = info->st_uid;
  if (owner == ::geteuid() || owner == 0 || directory == directory.parent_path()) return {};
  const fs::path parent = directory.parent_path();
  auto parent_info = status_of(parent);
  if (!parent_info) return std::unexpected(parent_info.error());
  if (!shared_sticky(*parent_info) || put_by_trusted(owner, *parent_info)) return {};
  return std::unexpected(DestinationError{
      std::error_code(EACCES, std::generic_category()),
      fmt::format("directory {} in the sticky world-writable directory {} belongs to uid {}, neither the runner, "
                  "root nor that directory's owner: not written into",
                  directory.string(), parent.string(), owner)});
}

// A stream in a directory others may write to, left there by a stranger,
// would hand the output to whoever reads it (or hold the run until someone
// does): as the kernel protects such FIFOs, only the runner's own and the
// directory owner's are opened.
std::expected<void, DestinationError> stream_trusted(const fs::path& directory, const fs::path& path,
                                                     const struct stat& stream, const char* what) {
  auto info = status_of(directory);
  if (!info) return std::unexpected(info.error());
  if (!guards_streams(*info) || put_by_trusted(stream.st_uid, *info)) return {};
  return std::unexpected(DestinationError{
      std::error_code(EACCES, std::generic_category()),
      fmt::format("{} {} in the shared directory {} belongs to uid {}, neither the runner nor the directory's "
                  "owner: not opened",
                  what, path.string(), directory.string(), stream.st_uid)});
}

// In a sticky directory only a file's owner, the directory's owner and root
// may rename over it, so another user's file there cannot be replaced.
std::expected<void, DestinationError> may_replace(const fs::path& directory, const fs::path& path, uid_t owner) {
  const uid_t runner = ::geteuid();
  if (owner == runner || runner == 0) return {};
  auto info = status_of(directory);
  if (!info) return std::unexpected(info.error());
  if ((info->st_mode & S_ISVTX) == 0 || info->st_uid == runner) return {};
  return std::unexpected(DestinationError{
      std::error_code(EPERM, std::generic_category()),
      fmt::format("{} in the sticky directory {} belongs to uid {}: only its owner can replace it", path.string(),
                  directory.string(), owner)});
}

// ---- The walk ----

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
  if (auto trusted = stream_trusted(reached->directory, destination.path, *reached->info, what); !trusted) {
    return std::unexpected(trusted.error());
  }
  destination.kind = OutputDestination::Kind::Stream;
  destination.owner = reached->info->st_uid;
  return destination;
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
  if (destination->kind == OutputDestination::Kind::Regular) {
    if (auto replacing = may_replace(destination->directory, destination->path, destination->owner); !replacing) {
      return std::unexpected(replacing.error());
    }
  }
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

namespace {

fs::path reached_path(const Reached& reached) {
  return reached.name.empty() ? reached.directory : reached.directory / reached.name;
}

// Makes what is missing of the directory `path`, one directory at a time
// below one the walk has just checked, and returns where the walk found it
// (not yet entered). The last one is made 0700 with `runners_own`.
std::expected<Reached, DestinationError> make_directories(const fs::path& path, bool runners_own) {
  // Each round makes one directory or ends; a name someone else made first
  // costs a round, which the walk then judges.
  const auto depth = static_cast<int>(std::distance(path.begin(), path.end()));
  for (int round = 0; round <= depth + kMaxSymlinks; ++round) {
    auto reached = walk(path, Parents::Created);
    if (!reached) return std::unexpected(reached.error());
    if (reached->info) {
      if (!S_ISDIR(reached->info->st_mode)) return std::unexpected(os_failure(ENOTDIR));
      return reached;
    }
    const bool last = reached->missing.empty();
    const fs::path next = reached->directory / (last ? reached->name : *reached->missing.begin());
    auto parent = status_of(reached->directory);
    if (!parent) return std::unexpected(parent.error());
    const mode_t mode = last && runners_own ? S_IRWXU : creation_mode(*parent, Made::Directory);
    if (::mkdir(next.c_str(), mode) != 0 && errno != EEXIST) return std::unexpected(os_failure_at(errno, next, true));
  }
  return std::unexpected(os_failure(ELOOP));
}

// Takes the write permission others have on the runner's own directory (or
// lock) away, as the program would have made it: a group keeps it only where
// the enclosing directory is shared with the group on purpose.
std::expected<bool, DestinationError> close_to_others(int fd, const struct stat& info, const fs::path& path,
                                                      const struct stat& enclosing, bool group_too) {
  if (info.st_uid != ::geteuid() || (info.st_mode & S_IWOTH) == 0) return false;
  mode_t mode = info.st_mode & 07777 & ~S_IWOTH;
  if (group_too || !group_shared(enclosing)) mode &= ~S_IWGRP;
  if (::fchmod(fd, mode) != 0) return std::unexpected(os_failure_at(errno, path, true));
  return true;
}

// The descriptor of the lock `name` in the open directory `directory`, opened
// for reading and writing and made when missing, or the error number of the
// failed open (ELOOP: a link sits at the name).
std::expected<int, int> open_or_make_lock(int directory, const std::string& name, int flags) {
  flags |= O_RDWR | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
  for (int round = 0; round < kMaxRaces; ++round) {
    int fd = ::openat(directory, name.c_str(), flags);
    if (fd >= 0) return fd;
    if (errno != ENOENT) return std::unexpected(errno);
    struct stat info {};
    if (::fstat(directory, &info) != 0) return std::unexpected(errno);
    // A fresh file, never one a link leads to: a name taken meanwhile is opened in the next round.
    fd = ::openat(directory, name.c_str(), flags | O_CREAT | O_EXCL, creation_mode(info, Made::File));
    if (fd >= 0) return fd;
    if (errno != EEXIST) return std::unexpected(errno);
  }
  return std::unexpected(EAGAIN);
}

}  // namespace

std::expected<void, DestinationError> make_output_directories(const fs::path& path) {
  auto reached = make_directories(path, false);
  if (!reached) return std::unexpected(reached.error());
  return may_enter(reached_path(*reached));
}

mode_t creation_mode(const struct stat& directory, Made made) {
  mode_t mode = made == Made::Directory ? 0755 : 0644;
  if (group_shared(directory)) mode |= S_IWGRP;
  return mode;
}

std::expected<OpenDirectory, DestinationError> open_output_directory(const fs::path& path, DirectoryUse use) {
  for (int round = 0; round < kMaxRaces; ++round) {
    auto reached = make_directories(path, use.runners_own);
    if (!reached) return std::unexpected(reached.error());
    const fs::path directory = reached_path(*reached);
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Replaced since the walk (by a link, say): the next round judges what is there now.
    if (fd < 0 && (errno == ENOENT || errno == ELOOP || errno == ENOTDIR)) continue;
    if (fd < 0) return std::unexpected(os_failure_at(errno, directory, true));
    FileDescriptor held(fd);
    struct stat info {};
    if (::fstat(fd, &info) != 0) return std::unexpected(os_failure(errno));
    if (info.st_dev != reached->info->st_dev || info.st_ino != reached->info->st_ino) continue;
    if (use.runners_own && info.st_uid != ::geteuid()) {
      return std::unexpected(DestinationError{
          std::error_code(EACCES, std::generic_category()),
          fmt::format("directory {} belongs to uid {}, not the runner: not used as the runner's own",
                      directory.string(), info.st_uid)});
    }
    bool repaired = false;
    if (use.repair && directory != directory.parent_path()) {
      auto enclosing = status_of(directory.parent_path());
      if (!enclosing) return std::unexpected(enclosing.error());
      auto closed = close_to_others(fd, info, directory, *enclosing, use.runners_own);
      if (!closed) return std::unexpected(closed.error());
      repaired = *closed;
    }
    if (auto allowed = may_enter(directory); !allowed) return std::unexpected(allowed.error());
    return OpenDirectory(std::move(held), directory, repaired);
  }
  return std::unexpected(os_failure(EAGAIN));
}

std::expected<OpenDirectory, DestinationError> make_directory_at(const OpenDirectory& parent,
                                                                 const std::string& name) {
  struct stat info {};
  if (::fstat(parent.fd(), &info) != 0) return std::unexpected(os_failure(errno));
  if (::mkdirat(parent.fd(), name.c_str(), creation_mode(info, Made::Directory)) != 0) {
    return std::unexpected(os_failure(errno));
  }
  FileDescriptor fd(::openat(parent.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(os_failure(errno));
  return OpenDirectory(std::move(fd), parent.path() / name, false);
}

std::expected<int, DestinationError> create_file_at(const OpenDirectory& directory, const std::string& name) {
  struct stat info {};
  if (::fstat(directory.fd(), &info) != 0) return std::unexpected(os_failure(errno));
  const int fd = ::openat(directory.fd(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          creation_mode(info, Made::File));
  if (fd < 0) return std::unexpected(os_failure(errno));
  return fd;
}

std::expected<int, DestinationError> open_lock_file(const fs::path& path) {
  for (int round = 0; round < kMaxRaces; ++round) {
    auto destination = output_destination(path, Streams::WrittenInPlace);
    if (!destination) return std::unexpected(destination.error());
    const int directory = ::open(destination->directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (directory < 0) return std::unexpected(os_failure(errno));
    const FileDescriptor held(directory);
    auto opened = open_or_make_lock(directory, destination->path.filename(), 0);
    // A link put at the name since the walk is judged by the next walk.
    if (!opened && opened.error() == ELOOP) continue;
    if (!opened) return std::unexpected(os_failure(opened.error()));
    FileDescriptor lock(*opened);
    struct stat info {};
    if (::fstat(lock.get(), &info) != 0 ||
        (!S_ISREG(info.st_mode) && destination->kind != OutputDestination::Kind::Stream)) {
      continue;
    }
    return lock.release();
  }
  return std::unexpected(os_failure(EAGAIN));
}

std::expected<int, DestinationError> open_lock_file_at(const OpenDirectory& directory, const std::string& name) {
  const fs::path path = directory.path() / name;
  // Never waits on a FIFO put there instead.
  auto opened = open_or_make_lock(directory.fd(), name, O_NONBLOCK);
  if (!opened && opened.error() == ELOOP) {
    return std::unexpected(DestinationError{std::error_code(ELOOP, std::generic_category()),
                                            fmt::format("{} is a symlink: a lock is never opened through one",
                                                        path.string())});
  }
  if (!opened) return std::unexpected(os_failure(opened.error()));
  FileDescriptor lock(*opened);
  struct stat info {};
  struct stat enclosing {};
  if (::fstat(lock.get(), &info) != 0 || ::fstat(directory.fd(), &enclosing) != 0) {
    return std::unexpected(os_failure(errno));
  }
  if (!S_ISREG(info.st_mode)) {
    return std::unexpected(DestinationError{std::error_code(EINVAL, std::generic_category()),
                                            fmt::format("{} is not a regular file", path.string())});
  }
  if (auto repaired = close_to_others(lock.get(), info, path, enclosing, false); !repaired) {
    return std::unexpected(repaired.error());
  }
  return lock.release();
}

}  // namespace zur_common
