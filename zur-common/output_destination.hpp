// Where the bytes of an output file land, found by one walk of its path that
// the writer and the checks made before a long run share. The walk follows
// the user's own symlinks component by component, as opening the path would,
// but never a symlink in a sticky world-writable directory (a shared /tmp)
// unless it belongs to the runner or to the directory's owner: another user
// cannot turn an output into a write over one of the runner's files, whatever
// the kernel's own setting for such links. Nor does it look up a name in a
// directory another user controls where the runner could not have meant it:
// one that is world-writable without the sticky bit, or a stranger's (neither
// the runner's, root's nor the enclosing directory's owner's) inside a sticky
// world-writable one. Directories shared on purpose (group-writable, or
// another user's elsewhere) are used as given. It ends on a regular file, on a
// name still free in an existing directory, or, where the caller takes them,
// on a FIFO or character device to be written in place: the runner's own or
// its directory owner's, where others may write to that directory.
//
// What the program makes for itself (directories, lock files, the kernel
// cache's entries) goes through the same rule: made where the walk allows,
// opened by descriptor without following a link another user could have
// planted, and never writable by others, whatever the umask.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "zur-common/file_descriptor.hpp"

namespace zur_common {

struct OutputDestination {
  enum class Kind : std::uint8_t { Absent, Regular, Stream };
  Kind kind = Kind::Absent;
  // Free of symlinks: the file itself, or the name it will get. With
  // `Parents::Created` and a missing directory on the way, the path as far as
  // it exists followed by the rest as given.
  std::filesystem::path path;
  // The deepest existing directory on the way: where a new file or the
  // directories still missing are made.
  std::filesystem::path directory;
  // Of an existing file: its permission bits (regular files only) and owner.
  mode_t permissions = 0;
  uid_t owner = 0;
};

// Why a path cannot take an output: the system's error code and the text
// that follows "{step} {path}: " in a message.
struct DestinationError {
  std::error_code code;
  std::string reason;
};

// Whether a FIFO or character device is written in place or refused (a file
// that is read back after writing must be a regular one).
enum class Streams : std::uint8_t { WrittenInPlace, Refused };
// Whether the directories on the way must exist or are made by the writer.
enum class Parents : std::uint8_t { MustExist, Created };

// The walk alone, without asking whether the runner may write there.
std::expected<OutputDestination, DestinationError> output_destination(const std::filesystem::path& path,
                                                                       Streams streams,
                                                                       Parents parents = Parents::MustExist);

// The walk, then whether the runner may make or replace the file there.
std::expected<OutputDestination, DestinationError> check_output_file(const std::filesystem::path& path,
                                                                     Streams streams,
                                                                     Parents parents = Parents::MustExist);

// A directory that receives output files, made with its parents when
// missing: the same walk, ending on a directory the runner can write into, or
// on a missing name below one.
std::expected<void, DestinationError> check_output_directory(const std::filesystem::path& path);

// Makes the directory `path` with its parents as `check_output_directory`
// accepts it: one missing directory at a time, each below one the walk has
// just checked, never through a link planted on the way, so that a name
// another user took meanwhile is checked like any other. Each is made with
// `creation_mode`, never writable by others whatever the umask.
std::expected<void, DestinationError> make_output_directories(const std::filesystem::path& path);

// What is made: a file or a directory.
enum class Made : std::uint8_t { File, Directory };

// The permission bits the program gives what it makes in a directory with the
// status `directory`: 0644 for a file, 0755 for a directory, writable by the
// group as well where the directory is shared with a group on purpose
// (group-writable but not world-writable). Never writable by others, whatever
// the umask, which may narrow them further.
mode_t creation_mode(const struct stat& directory, Made made);

// A directory held open by descriptor at the place the walk found, so that
// what is later made or opened in it by name lands there and nowhere else.
class OpenDirectory {
 public:
  OpenDirectory(FileDescriptor fd, std::filesystem::path path, bool repaired) noexcept
      : fd_(std::move(fd)), path_(std::move(path)), repaired_(repaired) {}

  int fd() const { return fd_.get(); }
  // Free of symlinks.
  const std::filesystem::path& path() const { return path_; }
  // It was the runner's own but writable by others, and has just been closed
  // to them: what it holds may have been put there by anyone.
  bool repaired() const { return repaired_; }

 private:
  FileDescriptor fd_;
  std::filesystem::path path_;
  bool repaired_ = false;
};

// How `open_output_directory` takes the directory itself.
struct DirectoryUse {
  // Made 0700 when missing, and used only when the runner owns it.
  bool runners_own = false;
  // The runner's own directory left writable by others (made under umask
  // 000) loses that write permission instead of being refused.
  bool repair = false;
};

// Makes the directory `path` as `make_output_directories` does, then opens it
// where the walk found it.
std::expected<OpenDirectory, DestinationError> open_output_directory(const std::filesystem::path& path,
                                                                     DirectoryUse use = {});

// Makes the new directory `name` in `parent` and opens it, never through a
// link; a name already taken is `EEXIST`.
std::expected<OpenDirectory, DestinationError> make_directory_at(const OpenDirectory& parent,
                                                                 const std::string& name);

// Creates the new file `name` in `directory` for writing, never through a
// link; a name already taken is `EEXIST`.
std::expected<int, DestinationError> create_file_at(const OpenDirectory& directory, const std::string& name);

// Opens the lock file `path` for reading and writing, made when missing and
// never truncated: found by the walk (a FIFO or character device the walk
// accepts is opened in place), and made only at the name the walk reached,
// never through a link. The caller owns the descriptor.
std::expected<int, DestinationError> open_lock_file(const std::filesystem::path& path);

// The same for the lock file `name` in `directory`, which must be a regular
// file and is never opened through a link. One of the runner's own left
// writable by others loses that write permission.
std::expected<int, DestinationError> open_lock_file_at(const OpenDirectory& directory, const std::string& name);

}  // namespace zur_common
