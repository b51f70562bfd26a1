/*
 * Turns a byte offset in a JSON text into an error with a line and a column, and prints such
 * errors as a message or as debug output. The position is found by rescanning the text from its
 * start, so a reader need carry only offsets until something fails. The finished error holds plain
 * numbers and its own text, so printing it no longer needs the document.
 */
#include "zur-common/json/json_error.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace zur_common::json {

std::string JsonError::message() const { return fmt::format("{} at line {} column {}", text, line, column); }

JsonError error_at(std::string_view document, std::size_t offset, JsonErrorKind kind, std::string text) {
  // Positions are worked out only here, when an error is actually produced.
  offset = std::min(offset, document.size());
  // The clamp above matters here: substr throws when its start lies past the end.
  std::string_view consumed = document.substr(0, offset);
  std::size_t line = 1 + static_cast<std::size_t>(std::count(consumed.begin(), consumed.end(), '\n'));
  std::size_t last_newline = consumed.rfind('\n');
  std::size_t column = last_newline == std::string_view::npos ? offset : offset - last_newline - 1;
  return JsonError{kind, std::move(text), line, column};
}

void write_debug(DebugWriter& w, JsonErrorKind kind) {
  switch (kind) {
    case JsonErrorKind::Syntax: return w.unit("Syntax");
    case JsonErrorKind::UnexpectedEnd: return w.unit("UnexpectedEnd");
    case JsonErrorKind::TrailingCharacters: return w.unit("TrailingCharacters");
    case JsonErrorKind::RecursionLimit: return w.unit("RecursionLimit");
    case JsonErrorKind::InvalidType: return w.unit("InvalidType");
    case JsonErrorKind::InvalidValue: return w.unit("InvalidValue");
    case JsonErrorKind::InvalidLength: return w.unit("InvalidLength");
    case JsonErrorKind::UnknownVariant: return w.unit("UnknownVariant");
    case JsonErrorKind::MissingField: return w.unit("MissingField");
    case JsonErrorKind::DuplicateField: return w.unit("DuplicateField");
  }
  w.unit("Unknown");
}

void write_debug(DebugWriter& w, const JsonError& error) {
  w.record("JsonError")
      .field("kind", error.kind)
      .field("text", error.text)
      .field("line", error.line)
      .field("column", error.column)
      .finish();
}

}  // namespace zur_common::json
