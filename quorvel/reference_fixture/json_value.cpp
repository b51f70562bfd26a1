/*
 * Turns JSON text into an owned tree whose values remember their line and column, and reads typed
 * values out of it with errors that point there. parse_json_value runs a reader and a token tape
 * over the same text: the reader decodes the values, the tape supplies their positions.
 * TreeBuilder recurses through both and must keep them in step. JsonRef then walks the finished
 * tree; a failed lookup yields an empty reference that still has a position, so a chain of lookups
 * needs one check at its end.
 */
#include "quorvel/reference_fixture/json_value.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <limits>
#include <set>

#include "zur-common/json/tape.hpp"

namespace quorvel::reference_fixture {

namespace {

namespace json = zur_common::json;
using json::JsonError;
using json::JsonErrorKind;
using json::TokenKind;

// Positions of tokens met in document order, counted incrementally so that a
// document costs one pass over its text whatever its size.
class PositionCounter {
 public:
  explicit PositionCounter(std::string_view text) : text_(text) {}

  std::pair<std::size_t, std::size_t> at(std::size_t offset) {
    for (; offset_ < offset && offset_ < text_.size(); ++offset_) {
      if (text_[offset_] == '\n') {
        ++line_;
        column_ = 0;
      } else {
        ++column_;
      }
    }
    return {line_, column_};
  }

 private:
  std::string_view text_;
  std::size_t offset_ = 0;
  std::size_t line_ = 1;
  std::size_t column_ = 0;
};

// Reads the value under the reader's cursor into the tree while following
// the same value on a tape of the text, whose tokens carry the positions the
// reader keeps to itself.
class TreeBuilder {
 public:
  TreeBuilder(json::Reader& reader, const json::Tape& tape) : reader_(reader), tape_(tape), positions_(tape.text) {}

  // On entry token_ is the value's first token; on success it is one past its last. Scalars
  // advance by one at the end, while build_object and build_array do their own counting and return
  // directly. After an error the two cursors may disagree, so building stops.
  json::Status build(JsonValue& out) {
    const json::Token& start = tape_.tokens[token_];
    // Taken before the value is read, since its children move the forward-only counter past this
    // point.
    std::tie(out.line, out.column) = positions_.at(start.end);
    switch (reader_.peek()) {
      case json::ValueKind::Object: return build_object(out);
      case json::ValueKind::Array: return build_array(out);
      case json::ValueKind::String: {
        auto s = reader_.read_str();
        if (!s) return std::unexpected(std::move(s).error());
        out.data = std::string(*s);
        break;
      }
      case json::ValueKind::Integer: {
        // The reader's kind does not tell the two integer forms apart, but the token does. 5 is
        // stored as unsigned and -5 as signed, so the full range of both 64-bit types survives.
        if (start.kind == TokenKind::Unsigned) {
          auto v = reader_.read_unsigned(std::numeric_limits<std::uint64_t>::max(), "u64");
          if (!v) return std::unexpected(std::move(v).error());
          out.data = *v;
        } else {
          auto v = reader_.read_signed(std::numeric_limits<std::int64_t>::min(),
                                       std::numeric_limits<std::int64_t>::max(), "i64");
          if (!v) return std::unexpected(std::move(v).error());
          out.data = *v;
        }
        break;
      }
      case json::ValueKind::Float: {
        auto v = reader_.read_f64();
        if (!v) return std::unexpected(std::move(v).error());
        out.data = *v;
        break;
      }
      case json::ValueKind::Boolean: {
        auto v = reader_.read_bool();
        if (!v) return std::unexpected(std::move(v).error());
        out.data = *v;
        break;
      }
      case json::ValueKind::Null:
        reader_.take_null();
        out.data = JsonValue::Null{};
        break;
    }
    ++token_;
    return {};
  }

 private:
  // For {"a":1} the tokens are the opening brace, the key, the value and the closing brace: token_
  // goes from 0 to 1, to 2 after the key, to 3 after the value and leaves at 4.
  json::Status build_object(JsonValue& out) {
    ++token_;
    JsonValue::Object members;
    std::set<std::string, std::less<>> seen;
    auto read = reader_.read_text_map("a map", [&](std::string_view key) -> json::Status {
      // Stepping past the key puts token_ on the member's value, where build expects it.
      const json::Token& key_token = tape_.tokens[token_++];
      // The layer passes a repeated key again, later wins; these documents
      // are hand-written, so a repeat is far more likely a slip than intent.
      if (!seen.emplace(key).second) {
        return std::unexpected(json::error_at(tape_.text, key_token.end, JsonErrorKind::DuplicateField,
                                              fmt::format("duplicate field `{}`", key)));
      }
      positions_.at(key_token.end);
      members.push_back(JsonValue::Member{std::string(key), JsonValue{}});
      // The reference stays valid during the recursion: nested objects fill their own vectors, and
      // this one grows only at the next key.
      return build(members.back().value);
    });
    if (!read) return read;
    // Kept for JsonRef::operator[], which reports an absent member at the closing brace.
    std::tie(out.close_line, out.close_column) = positions_.at(tape_.tokens[token_].end);
    ++token_;
    out.data = std::move(members);
    return {};
  }

  // Counts tokens as build_object does, but without keys, and stores no closing position.
  json::Status build_array(JsonValue& out) {
    ++token_;
    JsonValue::Array elements;
    auto read = reader_.read_sequence("a sequence", [&]() -> json::Status { return build(elements.emplace_back()); });
    if (!read) return read;
    positions_.at(tape_.tokens[token_].end);
    ++token_;
    out.data = std::move(elements);
    return {};
  }

  // Reader and tape are borrowed and must outlive the builder.
  json::Reader& reader_;
  const json::Tape& tape_;
  PositionCounter positions_;
  std::size_t token_ = 0;
};

// How the layer names a value found where another was expected.
std::string found_text(const JsonValue* value) {
  // An absent value is described the same way as a literal null.
  if (value == nullptr) return json::unexpected_text(TokenKind::Null, 0, {});
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::same_as<V, JsonValue::Null>) {
          return json::unexpected_text(TokenKind::Null, 0, {});
        } else if constexpr (std::same_as<V, bool>) {
          return json::unexpected_text(v ? TokenKind::True : TokenKind::False, 0, {});
        } else if constexpr (std::same_as<V, std::uint64_t>) {
          return json::unexpected_text(TokenKind::Unsigned, v, {});
        } else if constexpr (std::same_as<V, std::int64_t>) {
          // The payload is one unsigned 64-bit slot, so signed values and, below, doubles travel
          // in it as their bit patterns.
          return json::unexpected_text(TokenKind::Signed, static_cast<std::uint64_t>(v), {});
        } else if constexpr (std::same_as<V, double>) {
          return json::unexpected_text(TokenKind::Float, std::bit_cast<std::uint64_t>(v), {});
        } else if constexpr (std::same_as<V, std::string>) {
          return json::unexpected_text(TokenKind::String, 0, v);
        } else if constexpr (std::same_as<V, JsonValue::Array>) {
          return json::unexpected_text(TokenKind::ArrayStart, 0, {});
        } else {
          return json::unexpected_text(TokenKind::ObjectStart, 0, {});
        }
      },
      value->data);
}

// Takes its position from the reference rather than the value, so it also works when there is no
// value.
JsonError value_error(const JsonRef& at, JsonErrorKind kind, std::string_view expected) {
  const char* what = kind == JsonErrorKind::InvalidType ? "invalid type" : "invalid value";
  return JsonError{kind, fmt::format("{}: {}, expected {}", what, found_text(at.value), expected), at.line, at.column};
}

}  // namespace

// Never fails. On an empty reference or a value that is not an object it keeps the current
// position, so after several lookups the error still points at the first miss. The search is
// linear; keys are unique because the builder refuses repeats.
JsonRef JsonRef::operator[](std::string_view key) const {
  if (value == nullptr) return JsonRef(nullptr, line, column);
  const auto* object = std::get_if<JsonValue::Object>(&value->data);
  if (object == nullptr) return JsonRef(nullptr, line, column);
  const auto member = std::ranges::find(*object, key, &JsonValue::Member::key);
  if (member == object->end()) return JsonRef(nullptr, value->close_line, value->close_column);
  return JsonRef(member->value);
}

// Tells a member that is present but null from an absent one, which kind() reports alike.
bool JsonRef::has(std::string_view key) const {
  if (value == nullptr) return false;
  const auto* object = std::get_if<JsonValue::Object>(&value->data);
  return object != nullptr && std::ranges::find(*object, key, &JsonValue::Member::key) != object->end();
}

json::ValueKind JsonRef::kind() const {
  if (value == nullptr) return json::ValueKind::Null;
  // The numbers are positions in the variant declared by JsonValue. Reordering its alternatives
  // would still compile but return wrong kinds, so both must change together. The two integer
  // forms share one kind.
  switch (value->data.index()) {
    case 1: return json::ValueKind::Boolean;
    case 2:
    case 3: return json::ValueKind::Integer;
    case 4: return json::ValueKind::Float;
    case 5: return json::ValueKind::String;
    case 6: return json::ValueKind::Array;
    case 7: return json::ValueKind::Object;
    default: return json::ValueKind::Null;
  }
}

// Accepts the JSON literal true alone; the number 1 and the string "true" give false.
bool JsonRef::is_true() const {
  if (value == nullptr) return false;
  const bool* b = std::get_if<bool>(&value->data);
  return b != nullptr && *b;
}

// The pointer leads into the tree and lasts as long as it does. Null means absent or another type,
// so an empty string stays distinguishable.
const std::string* JsonRef::string() const {
  return value == nullptr ? nullptr : std::get_if<std::string>(&value->data);
}

const JsonValue::Array* JsonRef::array() const {
  return value == nullptr ? nullptr : std::get_if<JsonValue::Array>(&value->data);
}

// All or nothing: the first unsuitable element ends the call with an error at its own position.
// 4294967295 passes, 4294967296 and -1 are invalid values, 1.5 is an invalid type, and an empty
// array gives an empty list.
std::expected<std::vector<std::uint32_t>, JsonError> JsonRef::u32_list() const {
  const JsonValue::Array* elements = array();
  if (elements == nullptr) return std::unexpected(value_error(*this, JsonErrorKind::InvalidType, "a sequence"));
  std::vector<std::uint32_t> out;
  out.reserve(elements->size());
  for (const JsonValue& element : *elements) {
    const JsonRef at(element);
    if (const auto* u = std::get_if<std::uint64_t>(&element.data)) {
      if (*u > std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(value_error(at, JsonErrorKind::InvalidValue, "u32"));
      }
      out.push_back(static_cast<std::uint32_t>(*u));
    } else if (const auto* s = std::get_if<std::int64_t>(&element.data)) {
      // "-0" is the one signed text whose value is not negative.
      if (*s != 0) return std::unexpected(value_error(at, JsonErrorKind::InvalidValue, "u32"));
      out.push_back(0);
    } else {
      return std::unexpected(value_error(at, JsonErrorKind::InvalidType, "u32"));
    }
  }
  return out;
}

// Accepts both stored integer forms. 9223372036854775807 passes, one more is an invalid value; an
// absent value or a float, even 3.0, is an invalid type.
std::expected<std::int64_t, JsonError> JsonRef::i64() const {
  if (value != nullptr) {
    if (const auto* s = std::get_if<std::int64_t>(&value->data)) return *s;
    if (const auto* u = std::get_if<std::uint64_t>(&value->data)) {
      if (*u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::unexpected(value_error(*this, JsonErrorKind::InvalidValue, "i64"));
      }
      return static_cast<std::int64_t>(*u);
    }
  }
  return std::unexpected(value_error(*this, JsonErrorKind::InvalidType, "i64"));
}

// Strings and keys are copied into the tree, so the text is needed only during this call.
std::expected<JsonValue, JsonError> parse_json_value(std::string_view text) {
  auto reader = json::Reader::parse(text);
  if (!reader) return std::unexpected(std::move(reader).error());
  // The reader has accepted the text, so the tape of the same text cannot fail.
  auto tape = json::scan_tape(text);
  ZUR_ASSERT(tape.has_value(), "a text the reader accepted tokenizes");
  JsonValue root;
  TreeBuilder builder(*reader, *tape);
  if (auto built = builder.build(root); !built) return std::unexpected(std::move(built).error());
  return root;
}

}  // namespace quorvel::reference_fixture
