// The one error type of the JSON layer: what went wrong while reading a text,
// with the 1-based line and the column (bytes consumed on that line) where it
// was detected. Every format built on the layer reports these unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "zur-common/debug.hpp"

namespace zur_common::json {

enum class JsonErrorKind : std::uint8_t {
  Syntax,             // malformed text, as the tokenizer found it
  UnexpectedEnd,      // the text ended inside a value
  TrailingCharacters, // something other than whitespace after the document
  RecursionLimit,     // nesting deeper than the reader allows
  InvalidType,        // a value of the wrong JSON kind
  InvalidValue,       // the right kind, but out of range or malformed
  InvalidLength,      // an array of the wrong length for a record
  UnknownVariant,     // a tag naming no variant
  MissingField,       // a required record key absent
  DuplicateField,     // a record key given twice
};

struct JsonError {
  JsonErrorKind kind = JsonErrorKind::Syntax;
  // The message without its position, e.g. "missing field `phases`".
  std::string text;
  std::size_t line = 1;
  std::size_t column = 0;

  // The full message: text, then " at line {} column {}".
  std::string message() const;
};

// An error of `kind` detected after `offset` bytes of `document`.
JsonError error_at(std::string_view document, std::size_t offset, JsonErrorKind kind, std::string text);

void write_debug(DebugWriter& w, JsonErrorKind kind);
void write_debug(DebugWriter& w, const JsonError& error);

}  // namespace zur_common::json
