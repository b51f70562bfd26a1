/*
 * Builds errors of several kinds and renders them as a message, a cause and a debug form. The
 * factory functions fill in the text when the error is made, and the other methods choose by kind
 * what to add to it. An Entry wraps another ElfError, so causes can be followed inwards through
 * source().
 */
#include "zur-elf/elf_error.hpp"

#include <fmt/format.h>

namespace zur_elf {

ElfError ElfError::io(std::error_code code) {
  // System and generic codes get their number appended, as in "No such file or directory (os error
  // 2)"; in other categories the value need not be an OS error number.
  std::string text = code.category() == std::system_category() || code.category() == std::generic_category()
                         ? fmt::format("{} (os error {})", code.message(), code.value())
                         : code.message();
  return ElfError{Kind::Io, std::move(text), code, {}, nullptr};
}

ElfError ElfError::io_errno(int error_number) { return io(std::error_code(error_number, std::system_category())); }

ElfError ElfError::object(std::string reader_message) {
  return ElfError{Kind::Object, std::move(reader_message), {}, {}, nullptr};
}

ElfError ElfError::tool(std::string message, std::string tool_output) {
  return ElfError{Kind::Tool, std::move(message), {}, std::move(tool_output), nullptr};
}

ElfError ElfError::link(std::string message) { return ElfError{Kind::Link, std::move(message), {}, {}, nullptr}; }

// The path is kept in its debug form. The inner error goes behind a shared pointer, since an
// ElfError cannot hold another by value.
ElfError ElfError::entry(const std::filesystem::path& directory, ElfError inner) {
  return ElfError{Kind::Entry, zur_common::debug_string(directory), {}, {},
                  std::make_shared<const ElfError>(std::move(inner))};
}

std::string ElfError::message() const {
  switch (kind) {
    case Kind::Io: return "I/O error: " + text;
    case Kind::Object: return "object error: " + text;
    case Kind::Tool: return "tool failed: " + text;
    case Kind::Link: return "link error: " + text;
    case Kind::Entry: return "kernel cache entry " + text + " could not be built";
  }
  return text;
}

std::optional<zur_common::Error> ElfError::source() const {
  if (kind == Kind::Io || kind == Kind::Object) return zur_common::Error::msg(text);
  // A tool that printed nothing has no cause to show; like a Link error, it then ends in nullopt.
  if (kind == Kind::Tool && !tool_output.empty()) return zur_common::Error::msg(tool_output);
  if (kind == Kind::Entry && inner != nullptr) return zur_common::chain_of(*inner);
  return std::nullopt;
}

void write_debug(zur_common::DebugWriter& w, const ElfError& e) {
  switch (e.kind) {
    case ElfError::Kind::Io: w.tuple("Io").item(e.text).finish(); return;
    case ElfError::Kind::Object: w.tuple("Object").item(e.text).finish(); return;
    case ElfError::Kind::Tool: w.tuple("Tool").item(e.text).finish(); return;
    case ElfError::Kind::Link: w.tuple("Link").item(e.text).finish(); return;
    case ElfError::Kind::Entry:
      if (e.inner != nullptr) {
        w.tuple("Entry").item(e.text).item(*e.inner).finish();
      } else {
        w.tuple("Entry").item(e.text).finish();
      }
      return;
  }
}

}  // namespace zur_elf
