// A whole JSON text tokenized once into a flat list of tokens, so that typed
// readers can walk it with a cursor, look ahead and skip values in O(1). The
// tape holds exactly one well-formed document nested at most `kMaxDepth` deep,
// followed by nothing but whitespace.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "zur-common/json/json_error.hpp"

namespace zur_common::json {

// Deeper documents are refused with "recursion limit exceeded".
inline constexpr std::size_t kMaxDepth = 128;

enum class TokenKind : std::uint8_t {
  ObjectStart,
  ObjectEnd,
  ArrayStart,
  ArrayEnd,
  Key,
  String,
  Unsigned,  // a non-negative integer that fits 64 bits
  Signed,    // a negative integer that fits 64 bits
  Float,     // a fraction, an exponent, or an integer too large for 64 bits
  True,
  False,
  Null,
};

struct Token {
  // Byte offset just past the token's last character.
  std::size_t end = 0;
  // Unsigned: the value; Signed: the value's bits; Float: the double's bits;
  // Key/String: offset into `Tape::strings`; ObjectStart/ArrayStart: index of
  // the matching end token.
  std::uint64_t payload = 0;
  // Key/String: length in bytes of the decoded text.
  std::uint32_t length = 0;
  TokenKind kind = TokenKind::Null;
};

struct Tape {
  std::string_view text;
  std::vector<Token> tokens;
  // Decoded (unescaped) keys and strings, back to back.
  std::string strings;
};

// The tokenizer's description of a syntax error, from the id and text of the
// exception it reported ("syntax error: ...", "number out of range"). Shared
// by every reader that feeds the tokenizer, so all word them alike.
std::string describe_syntax_error(int exception_id, std::string_view what);

// What the text ended inside of, for "unexpected end of input while parsing {}".
enum class OpenValue : std::uint8_t { None, Object, Array };
std::string describe_unexpected_end(OpenValue inside);

// Tokenizes `text`; syntax errors, nesting beyond `kMaxDepth` and trailing
// characters are reported with their position. The tape refers to `text`.
std::expected<Tape, JsonError> scan_tape(std::string_view text);

}  // namespace zur_common::json
