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
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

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
// another user took meanwhile is checked like any other.
std::expected<void, DestinationError> make_output_directories(const std::filesystem::path& path);

}  // namespace zur_common
