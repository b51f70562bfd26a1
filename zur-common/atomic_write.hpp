// Writing a file whole or not at all: the content goes to a temporary file in
// the same directory, which is renamed over the target only once it is
// complete, so a failed write never destroys an earlier file and a reader
// never sees half of one.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

namespace zur_common {

// Why an atomic write failed: the operating system refused a step (`Io`, with
// its error code and the text "{step} {path}: {reason}"), or the caller's fill
// function gave up (`Aborted`, no code or text; the caller keeps its reason).
struct AtomicWriteError {
  enum class Kind { Io, Aborted };
  Kind kind;
  std::string text;
  std::error_code code;

  std::string message() const { return kind == Kind::Aborted ? std::string("write aborted") : text; }
};

// Creates a fresh temporary file beside `path`, lets `fill` write the content
// to its descriptor (returning false to give up), closes it and renames it to
// `path`. On any failure the temporary file is removed and `path` is left as
// it was. Concurrent writers of one path never share a temporary file; the
// last rename wins. The directory must exist.
std::expected<void, AtomicWriteError> write_file_atomically(const std::filesystem::path& path,
                                                            const std::function<bool(int fd)>& fill);

// The same for content held in memory.
std::expected<void, AtomicWriteError> write_file_atomically(const std::filesystem::path& path,
                                                            std::string_view contents);

}  // namespace zur_common
