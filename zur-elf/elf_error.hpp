// The one error type of the toolchain driver, the kernel cache and the linker:
// an I/O failure, an unreadable object, a failed tool run or a link failure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include "zur-common/debug.hpp"
#include "zur-common/error.hpp"

namespace zur_elf {

struct ElfError {
  enum class Kind : std::uint8_t { Io, Object, Tool, Link };

  Kind kind;
  // Io: the operating system's text of `code`; Object: the reader's message;
  // Tool and Link: the message.
  std::string text;
  std::error_code code;

  static ElfError io(std::error_code code);
  static ElfError io_errno(int error_number);
  static ElfError object(std::string reader_message);
  static ElfError tool(std::string message);
  static ElfError link(std::string message);

  // "I/O error: {}", "object error: {}", "tool failed: {}" or "link error: {}".
  std::string message() const;
  // The wrapped I/O or reader error; none for Tool and Link.
  std::optional<zur_common::Error> source() const;
};

void write_debug(zur_common::DebugWriter& w, const ElfError& e);

}  // namespace zur_elf
