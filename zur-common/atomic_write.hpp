// Writing a file whole or not at all: the content goes to a temporary file in
// the same directory, flushed to disk and renamed over the target only once it
// is complete, so a failed write never destroys an earlier file and a reader
// never sees half of one. The destination is found by the walk of
// `output_destination.hpp`: the user's symlinks are written through, those
// another user planted in a shared sticky directory are refused.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include "zur-common/output_destination.hpp"

namespace zur_common {

// Why an atomic write failed: the operating system refused a step (`Io`, with
// its error code, the `reason` in words, and the text "{step} {path}:
// {reason}"), or the caller's fill function gave up (`Aborted`, no code or
// text; the caller keeps its reason).
struct AtomicWriteError {
  enum class Kind { Io, Aborted };
  Kind kind;
  std::string text;
  std::error_code code;
  std::string reason;

  std::string message() const { return kind == Kind::Aborted ? std::string("write aborted") : text; }
};

// Follows `path` through the symlinks `output_destination` accepts. Where
// that leads to a regular file or to nothing, creates a fresh temporary file
// beside it, lets `fill` write the content to its descriptor (returning false
// to give up), flushes it to disk, closes it and renames it over the file,
// which keeps the permission bits of the file it replaces when the runner
// owns that file; a new file is never writable by others (`creation_mode`),
// whatever the umask. On any failure the temporary file is removed and the
// file is left as it was; temporaries of the same file that a writer ended
// before its rename (by a signal, say) left are removed by the next write,
// the runner's own only. Concurrent writers of one path never share a temporary
// file; the last rename wins. The temporary is always made afresh (never
// opened through a link or over a name found in place) under a name drawn at
// random. A FIFO or character device is opened without waiting (a FIFO no
// process reads is an error) and filled in place, or refused with
// `Streams::Refused`; anything else (a directory, a
// block device, a socket) is refused. Every error names `path` as given. The
// directory must exist.
std::expected<void, AtomicWriteError> write_file_atomically(const std::filesystem::path& path,
                                                            const std::function<bool(int fd)>& fill,
                                                            Streams streams = Streams::WrittenInPlace);

// The same for content held in memory.
std::expected<void, AtomicWriteError> write_file_atomically(const std::filesystem::path& path,
                                                            std::string_view contents,
                                                            Streams streams = Streams::WrittenInPlace);

}  // namespace zur_common
