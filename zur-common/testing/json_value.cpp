/*
 * Turns JSON text into a tree of values that tests can query, change, compare and print. Parsing
 * has the text scanned into a flat tape of tokens, and a recursive builder walks that tape with
 * one shared cursor, copying strings out so that the finished tree does not depend on the tape.
 * kind_ tells which value field is meaningful, and the public accessors check it before they read
 * one. Printing walks the tree the other way, into a json::Writer, and stream output, test
 * failures and the error for an absent member use that text.
 */
#include "zur-common/testing/json_value.hpp"

#include <algorithm>
#include <bit>
#include <ostream>
#include <stdexcept>

#include "zur-common/json/tape.hpp"
#include "zur-common/json/writer.hpp"

namespace zur_common::testing {

namespace json = zur_common::json;

// Builds values from the tokenizer's tape.
struct JsonValueBuilder {
  // Held by reference, so the tape must outlive the builder.
  const json::Tape& tape;
  std::size_t at = 0;

  // The value that starts at the current token; the cursor ends just past it.
  JsonValue value() {
    // The cursor moves on before any recursion, so a nested call starts at the child's own first
    // token. For [1,[2]] the inner call takes 2 and its ArrayEnd, and the outer loop then finds
    // the last ArrayEnd.
    const json::Token& token = tape.tokens[at++];
    JsonValue v;
    switch (token.kind) {
      case json::TokenKind::Null: break;
      case json::TokenKind::True:
      case json::TokenKind::False:
        v.kind_ = JsonValue::Kind::Boolean;
        v.boolean_ = token.kind == json::TokenKind::True;
        break;
      case json::TokenKind::Unsigned:
        v.kind_ = JsonValue::Kind::Unsigned;
        v.unsigned_ = token.payload;
        break;
      case json::TokenKind::Signed:
        v.kind_ = JsonValue::Kind::Signed;
        // The payload carries the integer's 64 bits in two's complement, so all bits set becomes
        // -1.
        v.signed_ = static_cast<std::int64_t>(token.payload);
        break;
      case json::TokenKind::Float:
        v.kind_ = JsonValue::Kind::Float;
        // Reinterprets the bits instead of converting the number: 0x3FF0000000000000 becomes 1.0.
        v.float_ = std::bit_cast<double>(token.payload);
        break;
      case json::TokenKind::String:
        v.kind_ = JsonValue::Kind::String;
        v.string_ = text(token);
        break;
      case json::TokenKind::ArrayStart:
        v.kind_ = JsonValue::Kind::Array;
        while (tape.tokens[at].kind != json::TokenKind::ArrayEnd) v.elements_.push_back(value());
        ++at;
        break;
      case json::TokenKind::ObjectStart:
        v.kind_ = JsonValue::Kind::Object;
        while (tape.tokens[at].kind != json::TokenKind::ObjectEnd) {
          std::string key = text(tape.tokens[at++]);
          JsonValue member = value();
          // A repeated key overwrites the value in place: {"a":1,"b":2,"a":3} ends as a=3, b=2.
          // Lookup and comparison rely on this uniqueness, since they stop at the first match.
          auto same = std::ranges::find(v.members_, key, &JsonValue::Member::first);
          if (same != v.members_.end()) {
            same->second = std::move(member);
          } else {
            v.members_.emplace_back(std::move(key), std::move(member));
          }
        }
        ++at;
        break;
      // The loops above consume keys and end tokens, so one met where a value should start means
      // that the nesting is broken.
      case json::TokenKind::Key:
      case json::TokenKind::ArrayEnd:
      case json::TokenKind::ObjectEnd: throw std::logic_error("the JSON tape is not nested as scanned");
    }
    return v;
  }

  std::string text(const json::Token& token) const { return tape.strings.substr(token.payload, token.length); }

  // Lends write() the builder's friend access, as the class has no public accessor for a signed
  // integer. Going through as_double() would round values beyond 2^53.
  static std::int64_t signed_value(const JsonValue& v) { return v.signed_; }
};

namespace {

const char* kind_name(JsonValue::Kind kind) {
  switch (kind) {
    case JsonValue::Kind::Null: return "null";
    case JsonValue::Kind::Boolean: return "a bool";
    case JsonValue::Kind::Unsigned: return "an unsigned integer";
    case JsonValue::Kind::Signed: return "a negative integer";
    case JsonValue::Kind::Float: return "a double";
    case JsonValue::Kind::String: return "a string";
    case JsonValue::Kind::Array: return "an array";
    case JsonValue::Kind::Object: return "an object";
  }
  return "?";
}

[[noreturn]] void wrong_kind(JsonValue::Kind kind, const char* wanted) {
  throw std::logic_error(std::string("JSON value is ") + kind_name(kind) + ", not " + wanted);
}

// Recurses once per nesting level; begin and end calls must pair up, and each key must come
// directly before its value.
void write(json::Writer& w, const JsonValue& v) {
  switch (v.kind()) {
    case JsonValue::Kind::Null: w.null(); return;
    case JsonValue::Kind::Boolean: w.boolean(v.as_bool()); return;
    case JsonValue::Kind::Unsigned: w.unsigned_integer(v.as_u64()); return;
    case JsonValue::Kind::Signed: w.signed_integer(JsonValueBuilder::signed_value(v)); return;
    case JsonValue::Kind::Float: w.number(v.as_double()); return;
    case JsonValue::Kind::String: w.string(v.as_string()); return;
    case JsonValue::Kind::Array:
      w.begin_array();
      for (const JsonValue& element : v.elements()) write(w, element);
      w.end_array();
      return;
    case JsonValue::Kind::Object:
      w.begin_object();
      for (const auto& [key, member] : v.members()) {
        w.key(key);
        write(w, member);
      }
      w.end_object();
      return;
  }
}

}  // namespace

JsonValue::JsonValue() = default;
JsonValue::JsonValue(const JsonValue& other) = default;
// The source keeps its kind_ while its vectors are emptied, so a moved-from array reads as an
// empty array, not as null.
JsonValue::JsonValue(JsonValue&& other) noexcept = default;
JsonValue& JsonValue::operator=(const JsonValue& other) = default;
JsonValue& JsonValue::operator=(JsonValue&& other) noexcept = default;
JsonValue::~JsonValue() = default;

JsonValue JsonValue::parse(std::string_view text) {
  auto tape = json::scan_tape(text);
  if (!tape) throw std::invalid_argument("malformed JSON: " + tape.error().message());
  JsonValueBuilder builder{*tape};
  return builder.value();
}

JsonValue JsonValue::string(std::string_view text) {
  JsonValue v;
  v.kind_ = Kind::String;
  v.string_ = text;
  return v;
}

JsonValue JsonValue::array(std::vector<JsonValue> elements) {
  JsonValue v;
  v.kind_ = Kind::Array;
  v.elements_ = std::move(elements);
  return v;
}

// The two failures read differently: a value that is no object is named by its kind, while an
// object without the key is printed whole, so the message shows which members it does have.
const JsonValue& JsonValue::operator[](std::string_view key) const {
  if (kind_ != Kind::Object) throw std::out_of_range("no member \"" + std::string(key) + "\" in " + kind_name(kind_));
  auto found = std::ranges::find(members_, key, &Member::first);
  if (found == members_.end()) throw std::out_of_range("no member \"" + std::string(key) + "\" in " + dump());
  return found->second;
}

const JsonValue& JsonValue::operator[](std::size_t index) const {
  if (kind_ != Kind::Array) throw std::out_of_range("no element " + std::to_string(index) + " in " + kind_name(kind_));
  if (index >= elements_.size()) {
    throw std::out_of_range("no element " + std::to_string(index) + " in an array of " +
                            std::to_string(elements_.size()));
  }
  return elements_[index];
}

JsonValue& JsonValue::operator[](std::string_view key) {
  // Shares the const overload's checks; casting const away is allowed because this object is not
  // const. Unlike std::map, a missing key throws and is not inserted, so this cannot add a member.
  return const_cast<JsonValue&>(std::as_const(*this)[key]);
}

JsonValue& JsonValue::operator[](std::size_t index) {
  return const_cast<JsonValue&>(std::as_const(*this)[index]);
}

bool JsonValue::contains(std::string_view key) const {
  // Gives false for a value that is not an object, where operator[] would throw.
  return kind_ == Kind::Object && std::ranges::find(members_, key, &Member::first) != members_.end();
}

std::size_t JsonValue::size() const {
  switch (kind_) {
    case Kind::Null: return 0;
    case Kind::Array: return elements_.size();
    case Kind::Object: return members_.size();
    // Scalars count as one value whatever they hold, so the string "" has size 1 and empty() is
    // false for it.
    default: return 1;
  }
}

bool JsonValue::as_bool() const {
  if (kind_ != Kind::Boolean) wrong_kind(kind_, "a bool");
  return boolean_;
}

std::uint64_t JsonValue::as_u64() const {
  // No conversion is tried: a double is refused even when its value is whole.
  if (kind_ != Kind::Unsigned) wrong_kind(kind_, "an unsigned integer");
  return unsigned_;
}

double JsonValue::as_double() const {
  switch (kind_) {
    // Integers beyond 2^53 may be rounded: 9007199254740993 comes back as 9007199254740992.
    case Kind::Unsigned: return static_cast<double>(unsigned_);
    case Kind::Signed: return static_cast<double>(signed_);
    case Kind::Float: return float_;
    default: wrong_kind(kind_, "a number");
  }
}

const std::string& JsonValue::as_string() const {
  if (kind_ != Kind::String) wrong_kind(kind_, "a string");
  return string_;
}

const std::vector<JsonValue>& JsonValue::elements() const {
  if (kind_ != Kind::Array) wrong_kind(kind_, "an array");
  return elements_;
}

const std::vector<JsonValue::Member>& JsonValue::members() const {
  if (kind_ != Kind::Object) wrong_kind(kind_, "an object");
  return members_;
}

// Taking the element by value lets a caller append one of the array's own elements, since the copy
// exists before the vector grows. Growth invalidates references obtained earlier from elements()
// or operator[].
void JsonValue::push_back(JsonValue element) {
  if (kind_ != Kind::Array) wrong_kind(kind_, "an array");
  elements_.push_back(std::move(element));
}

void JsonValue::erase(std::string_view key) {
  if (kind_ != Kind::Object) wrong_kind(kind_, "an object");
  // Later members move up and keep their order, so references into members() do not survive a
  // removal.
  std::erase_if(members_, [&](const Member& m) { return m.first == key; });
}

std::string JsonValue::dump() const {
  std::string out;
  json::Writer w(out);
  write(w, *this);
  return out;
}

bool operator==(const JsonValue& a, const JsonValue& b) {
  using Kind = JsonValue::Kind;
  // Numbers come before the kind check because 1 and 1.0 differ in kind but must be equal.
  if (a.is_number() && b.is_number()) {
    // The integer side is rounded to a double first, so 9007199254740993 equals the double
    // 9007199254740992.0.
    if (a.kind_ == Kind::Float || b.kind_ == Kind::Float) return a.as_double() == b.as_double();
    if (b.kind_ == Kind::Unsigned) return a.equals_unsigned(b.unsigned_);
    // Here b is a signed integer and a is an integer of either kind, so the comparison stays
    // exact.
    return a.equals_signed(b.signed_);
  }
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Kind::Null: return true;
    case Kind::Boolean: return a.boolean_ == b.boolean_;
    case Kind::String: return a.string_ == b.string_;
    // Order counts in arrays, and elements are compared by this same operator, so [1] equals
    // [1.0].
    case Kind::Array: return a.elements_ == b.elements_;
    case Kind::Object:
      // Keys are unique within an object, so equal sizes and every member found equal is equality.
      return a.members_.size() == b.members_.size() &&
             std::ranges::all_of(a.members_, [&](const JsonValue::Member& m) {
               auto found = std::ranges::find(b.members_, m.first, &JsonValue::Member::first);
               return found != b.members_.end() && found->second == m.second;
             });
    // Number kinds would land here, but two numbers have already returned above.
    default: return false;
  }
}

// Compares with the string's content, not with JSON text: a null value does not equal "null".
bool JsonValue::operator==(std::string_view text) const { return kind_ == Kind::String && string_ == text; }

bool JsonValue::equals_bool(bool b) const { return kind_ == Kind::Boolean && boolean_ == b; }

bool JsonValue::equals_signed(std::int64_t n) const {
  switch (kind_) {
    // The sign test must come first: -1 cast to unsigned is 18446744073709551615 and would equal
    // that integer.
    case Kind::Unsigned: return n >= 0 && unsigned_ == static_cast<std::uint64_t>(n);
    case Kind::Signed: return signed_ == n;
    case Kind::Float: return float_ == static_cast<double>(n);
    default: return false;
  }
}

bool JsonValue::equals_unsigned(std::uint64_t n) const {
  switch (kind_) {
    case Kind::Unsigned: return unsigned_ == n;
    case Kind::Signed: return false;  // negative
    case Kind::Float: return float_ == static_cast<double>(n);
    default: return false;
  }
}

std::ostream& operator<<(std::ostream& out, const JsonValue& value) { return out << value.dump(); }

// GoogleTest finds this by argument-dependent lookup when it prints a value in a failed assertion.
void PrintTo(const JsonValue& value, std::ostream* out) { *out << value.dump(); }

}  // namespace zur_common::testing
