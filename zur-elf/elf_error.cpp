#include "zur-elf/elf_error.hpp"

#include <fmt/format.h>

namespace zur_elf {

ElfError ElfError::io(std::error_code code) {
  std::string text = code.category() == std::system_category() || code.category() == std::generic_category()
                         ? fmt::format("{} (os error {})", code.message(), code.value())
                         : code.message();
  return ElfError{Kind::Io, std::move(text), code};
}

ElfError ElfError::io_errno(int error_number) { return io(std::error_code(error_number, std::system_category())); }

ElfError ElfError::object(std::string reader_message) { return ElfError{Kind::Object, std::move(reader_message), {}}; }

ElfError ElfError::tool(std::string message) { return ElfError{Kind::Tool, std::move(message), {}}; }

ElfError ElfError::link(std::string message) { return ElfError{Kind::Link, std::move(message), {}}; }

std::string ElfError::message() const {
  switch (kind) {
    case Kind::Io: return "I/O error: " + text;
    case Kind::Object: return "object error: " + text;
    case Kind::Tool: return "tool failed: " + text;
    case Kind::Link: return "link error: " + text;
  }
  return text;
}

std::optional<zur_common::Error> ElfError::source() const {
  if (kind == Kind::Io || kind == Kind::Object) return zur_common::Error::msg(text);
  return std::nullopt;
}

void write_debug(zur_common::DebugWriter& w, const ElfError& e) {
  switch (e.kind) {
    case ElfError::Kind::Io: w.tuple("Io").item(e.text).finish(); return;
    case ElfError::Kind::Object: w.tuple("Object").item(e.text).finish(); return;
    case ElfError::Kind::Tool: w.tuple("Tool").item(e.text).finish(); return;
    case ElfError::Kind::Link: w.tuple("Link").item(e.text).finish(); return;
  }
}

}  // namespace zur_elf
