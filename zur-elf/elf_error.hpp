// The one error type of the toolchain driver, the kernel cache and the linker:
// an I/O failure, an unreadable object, a failed tool run, a link failure, or
// any of these met while building one kernel cache entry, which it names.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "zur-common/debug.hpp"
#include "zur-common/error.hpp"

namespace zur_elf {

struct ElfError {
  enum class Kind : std::uint8_t { Io, Object, Tool, Link, Entry };

  Kind kind;
  // Io: the operating system's text of `code`; Object: the reader's message;
  // Tool and Link: the message; Entry: the entry directory.
  std::string text;
  std::error_code code;
  // Tool: what the tool wrote on its standard error, when it said anything.
  std::string tool_output;
  // Entry: the failure met inside the entry.
  std::shared_ptr<const ElfError> inner;

  static ElfError io(std::error_code code);
  static ElfError io_errno(int error_number);
  static ElfError object(std::string reader_message);
  static ElfError tool(std::string message, std::string tool_output = {});
  static ElfError link(std::string message);
  static ElfError entry(const std::filesystem::path& directory, ElfError inner);

  // "I/O error: {}", "object error: {}", "tool failed: {}", "link error: {}"
  // or "kernel cache entry {} could not be built".
  std::string message() const;
  // The wrapped I/O or reader error, the tool's own words, or the failure
  // inside the entry; none for Link.
  std::optional<zur_common::Error> source() const;
};

void write_debug(zur_common::DebugWriter& w, const ElfError& e);

}  // namespace zur_elf
