// A whole JSON document read into a tree of generic values, for the fixture
// manifest and the calibration file, whose keys are looked up by name and
// whose missing keys read as null. The text goes through the strict reading
// layer (syntax, nesting and trailing text refused there), a key repeated in
// one object is refused here, and every value keeps its line and column, so
// that a value of the wrong kind is reported as the layer reports it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "zur-common/json/json_error.hpp"
#include "zur-common/json/reader.hpp"

namespace quorvel::reference_fixture {

struct JsonValue {
  struct Member;
  struct Null {};
  using Array = std::vector<JsonValue>;
  // In document order; keys are unique.
  using Object = std::vector<Member>;

  // Non-negative integers are `std::uint64_t`, negative ones `std::int64_t`;
  // fractions, exponents and integers beyond 64 bits are `double`.
  std::variant<Null, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> data;
  // Where the value's first token ends, as the layer counts positions.
  std::size_t line = 1;
  std::size_t column = 0;
  // Objects: where the closing brace ends; a missing key is reported there.
  std::size_t close_line = 1;
  std::size_t close_column = 0;
};

struct JsonValue::Member {
  std::string key;
  JsonValue value;
};

// A value of the tree, or the null that a missing key reads as (with the
// position of the object it is missing from). Refers into a tree that must
// outlive it.
struct JsonRef {
  const JsonValue* value = nullptr;
  std::size_t line = 1;
  std::size_t column = 0;

  JsonRef() = default;
  explicit JsonRef(const JsonValue& v) : value(&v), line(v.line), column(v.column) {}
  JsonRef(const JsonValue* v, std::size_t at_line, std::size_t at_column)
      : value(v), line(at_line), column(at_column) {}

  // The member `key` of an object; null for a missing key and for any key of
  // a value that is not an object.
  JsonRef operator[](std::string_view key) const;
  // True when this is an object holding `key` (whatever its value).
  bool has(std::string_view key) const;

  zur_common::json::ValueKind kind() const;
  bool is_true() const;
  // Null unless the value is of that kind.
  const std::string* string() const;
  const JsonValue::Array* array() const;

  // The layer's own errors for a value of the wrong kind or range.
  std::expected<std::vector<std::uint32_t>, zur_common::json::JsonError> u32_list() const;
  std::expected<std::int64_t, zur_common::json::JsonError> i64() const;
};

// Errors: the layer's parse errors unchanged, and "duplicate field `{}`"
// (`DuplicateField`, at the repeated key) for a key given twice in one object.
std::expected<JsonValue, zur_common::json::JsonError> parse_json_value(std::string_view text);

}  // namespace quorvel::reference_fixture
