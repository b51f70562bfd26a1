// A parsed JSON document for tests that look into what the program logs or
// writes: member and element access, comparison with text, integers, bools
// and other documents, and the compact text back. It keeps the document's key
// order, compares objects regardless of key order and numbers by value, and
// throws on malformed text and on access to what is not there, so that a test
// fails instead of reading a default. Header kept light: test files include
// it in every batch.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace zur_common::testing {

class JsonValue {
 public:
  enum class Kind : std::uint8_t { Null, Boolean, Unsigned, Signed, Float, String, Array, Object };
  using Member = std::pair<std::string, JsonValue>;

  // null.
  JsonValue();
  JsonValue(const JsonValue& other);
  JsonValue(JsonValue&& other) noexcept;
  JsonValue& operator=(const JsonValue& other);
  JsonValue& operator=(JsonValue&& other) noexcept;
  ~JsonValue();

  // One whole JSON text, as the project's strict tokenizer reads it (numbers
  // exactly: non-negative integers unsigned, negative ones signed, the rest
  // double; a key repeated in an object keeps its first place and its last
  // value). Throws std::invalid_argument with the error's line and column.
  static JsonValue parse(std::string_view text);
  static JsonValue string(std::string_view text);
  static JsonValue array(std::vector<JsonValue> elements = {});

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  bool is_object() const { return kind_ == Kind::Object; }
  bool is_array() const { return kind_ == Kind::Array; }
  bool is_string() const { return kind_ == Kind::String; }
  bool is_number() const { return kind_ == Kind::Unsigned || kind_ == Kind::Signed || kind_ == Kind::Float; }

  // The member named `key` of an object, the element at `index` of an array;
  // std::out_of_range when absent or when this is not an object or array.
  const JsonValue& operator[](std::string_view key) const;
  const JsonValue& operator[](std::size_t index) const;
  JsonValue& operator[](std::string_view key);
  JsonValue& operator[](std::size_t index);
  // Whether this is an object with a member `key`.
  bool contains(std::string_view key) const;
  // An array's elements or an object's members; 0 for null, 1 for any other value.
  std::size_t size() const;
  bool empty() const { return size() == 0; }

  // The value as that type; std::logic_error for any other kind.
  bool as_bool() const;
  std::uint64_t as_u64() const;          // an unsigned integer
  double as_double() const;              // any number
  const std::string& as_string() const;
  const std::vector<JsonValue>& elements() const;  // an array
  const std::vector<Member>& members() const;      // an object, in document order

  // Appends to an array; removes an object's member `key`, if any.
  void push_back(JsonValue element);
  void erase(std::string_view key);

  // Compact text: no whitespace, keys in document order, integers in decimal,
  // doubles in shortest round-trip form, strings with the standard escapes.
  std::string dump() const;

  // Same kind and value; objects with the same keys and equal values in any
  // order; numbers of different kinds by value (an integer and a double as doubles).
  friend bool operator==(const JsonValue& a, const JsonValue& b);
  bool operator==(std::string_view text) const;
  bool operator==(const char* text) const { return *this == std::string_view(text); }
  template <std::integral T>
  bool operator==(T n) const {
    if constexpr (std::same_as<T, bool>) {
      return equals_bool(n);
    } else if constexpr (std::is_signed_v<T>) {
      return equals_signed(static_cast<std::int64_t>(n));
    } else {
      return equals_unsigned(static_cast<std::uint64_t>(n));
    }
  }

 private:
  friend struct JsonValueBuilder;

  bool equals_bool(bool b) const;
  bool equals_signed(std::int64_t n) const;
  bool equals_unsigned(std::uint64_t n) const;

  Kind kind_ = Kind::Null;
  bool boolean_ = false;
  std::uint64_t unsigned_ = 0;
  std::int64_t signed_ = 0;
  double float_ = 0;
  std::string string_;
  std::vector<JsonValue> elements_;
  std::vector<Member> members_;
};

// Test failures show the value's dump().
std::ostream& operator<<(std::ostream& out, const JsonValue& value);
void PrintTo(const JsonValue& value, std::ostream* out);

}  // namespace zur_common::testing
