// The strict typed reader every JSON format of the program goes through. It
// tokenizes a whole text once, then reads it value by value with a cursor:
// integers checked exactly against their width, records as objects (keys in
// any order, unknown keys skipped, repeated keys refused, missing keys named)
// or as arrays in declaration order, variants tagged by name, maps keyed by
// ids or text, id sets. Every error carries its line and column.
//
// A record that is written too is described once, by a field table both
// directions use (record.hpp; tagged variants: tagged.hpp). A record that is
// only read can name its fields here:
//
//   Status read_json(json::Reader& r, Destination& d) {
//     static constexpr json::Field kFields[] = {{"tile"}, {"address"}};
//     return r.read_fields("struct Destination", kFields, d.tile, d.address);
//   }
//
// `read(x)` reads any integer, bool, floating point value, std::string,
// std::vector, std::optional (null = absent), std::map keyed by an unsigned
// id or by text, std::set of unsigned ids, and every type with a
// `read_json(Reader&, T&)` found by argument-dependent lookup.
#pragma once

#include "zur-common/type_traits.hpp"

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "zur-common/error.hpp"
#include "zur-common/json/function_ref.hpp"
#include "zur-common/json/json_error.hpp"
#include "zur-common/json/tape.hpp"

namespace zur_common::json {

using Status = std::expected<void, JsonError>;

// How a record field may be left out.
enum class Presence : std::uint8_t {
  Required,    // needed in both forms
  MayOmitKey,  // the object form may leave the key out; the array form needs the element
  MayOmit,     // the object form may leave the key out and the array form may stop before it
};

// One field of a record, in declaration order.
struct Field {
  std::string_view name;
  Presence presence = Presence::Required;
};

// One variant of an enumeration, in declaration order.
struct VariantName {
  std::string_view name;
  bool has_data = false;
};

// The JSON kind of the next value.
enum class ValueKind : std::uint8_t { Object, Array, String, Integer, Float, Boolean, Null };

// How errors name a value that was found where another was expected:
// "integer `-1`", "floating point `1.5`", "string \"x\"", "boolean `true`",
// "null", "map", "sequence". `payload` is the token's (Unsigned: the value;
// Signed: its bits; Float: the double's bits) and `text` a string's decoded
// text. Shared by every reader of the layer, so all word them alike.
std::string unexpected_text(TokenKind kind, std::uint64_t payload, std::string_view text);

// A map key naming an id: exactly the shortest decimal text of a number no
// greater than `max_key` ("0", "17"; no sign, blank or leading zero).
std::optional<std::uint64_t> parse_id_key(std::string_view key, std::uint64_t max_key);

class Reader {
 public:
  // Tokenizes the whole of `text`, which must outlive the reader; syntax
  // errors, nesting beyond 128 levels and trailing characters fail here.
  static std::expected<Reader, JsonError> parse(std::string_view text);

  // True once the document's one value has been read.
  bool at_end() const { return pos_ == tape_.tokens.size(); }
  ValueKind peek() const;

  // Integers: a JSON integer (no fraction, no exponent) within [min, max];
  // `expected` names the width in errors ("u32", "i8", ...).
  std::expected<std::uint64_t, JsonError> read_unsigned(std::uint64_t max, std::string_view expected);
  std::expected<std::int64_t, JsonError> read_signed(std::int64_t min, std::int64_t max, std::string_view expected);
  // Any JSON number.
  std::expected<double, JsonError> read_f64(std::string_view expected = "f64");
  std::expected<bool, JsonError> read_bool();
  // The decoded string; the view lives as long as the reader.
  std::expected<std::string_view, JsonError> read_str();
  // Consumes a null and returns true, or leaves the cursor and returns false.
  bool take_null();
  // Skips one value of any kind, however deep.
  void skip_value();

  // An array; `element` is called with the cursor before each element and
  // must read exactly that element.
  Status read_sequence(std::string_view expected, FunctionRef<Status()> element);

  // A record as an object or an array; `field` is called with the index of
  // each field present, the cursor before its value, and must read exactly
  // that value. `expected` is the record's name in errors ("struct Layout").
  Status read_record(std::string_view expected, std::span<const Field> fields, FunctionRef<Status(std::size_t)> field);

  // An enumeration tagged by name: "Name" for a variant without data,
  // {"Name":value} for one with data, {"Name":null} also for one without.
  // `variant` is called with the index found; for a variant with data the
  // cursor is before the data and the call must read it; for one without it
  // must read nothing.
  Status read_variant(std::string_view expected, std::span<const VariantName> variants,
                      FunctionRef<Status(std::size_t)> variant);
  // An enumeration whose variants carry no data; returns the variant's index.
  std::expected<std::size_t, JsonError> read_unit_variant(std::string_view expected,
                                                          std::span<const std::string_view> names);

  // An object keyed by decimal ids in quotes ("0", "17"; no sign, blank or
  // leading zero, at most `max_key`). `entry` is called per key with the
  // cursor before its value; a repeated key is passed again (later wins).
  Status read_id_map(std::string_view expected, std::uint64_t max_key, FunctionRef<Status(std::uint64_t)> entry);
  // The same map with each key's fault named by its cause: a key that does
  // not start with a digit or "-" should be a number in quotes; text after the
  // integer (a blank, a fraction, a second leading zero) stands where the
  // closing quote belongs; a negative integer or one above `max_key` names its
  // value and `width` ("u32"), like an integer value would.
  Status read_integer_key_map(std::string_view expected, std::uint64_t max_key, std::string_view width,
                              FunctionRef<Status(std::uint64_t)> entry);
  // An object keyed by any text; the key view lives as long as the reader.
  Status read_text_map(std::string_view expected, FunctionRef<Status(std::string_view)> entry);

  // Reads any supported value into `out`, replacing what it held.
  template <class T>
  Status read(T& out);

  // A record whose fields are read, in declaration order, into `members`;
  // members whose keys are left out keep their values.
  template <class... Members>
  Status read_fields(std::string_view expected, std::span<const Field> fields, Members&... members);

  // An enumeration without data from its names in declaration order.
  template <class E>
    requires std::is_enum_v<E>
  Status read_enum(std::string_view expected, std::span<const std::string_view> names, E& out);

 private:
  explicit Reader(Tape tape) : tape_(std::move(tape)) {}

  const Token& next() const;
  std::size_t value_end(std::size_t index) const;
  std::string_view text_of(const Token& token) const;
  std::string unexpected_text(const Token& token) const {
    return json::unexpected_text(token.kind, token.payload, is_text(token.kind) ? text_of(token) : std::string_view());
  }
  static bool is_text(TokenKind kind) { return kind == TokenKind::String || kind == TokenKind::Key; }
  JsonError error_after(const Token& token, JsonErrorKind kind, std::string text) const;
  JsonError invalid_type(const Token& token, std::string_view expected) const;
  Status read_tagged(std::string_view expected, std::size_t count, FunctionRef<std::string_view(std::size_t)> name_of,
                     FunctionRef<bool(std::size_t)> has_data, FunctionRef<Status(std::size_t)> variant);
  Status call_for_one_value(FunctionRef<Status()> read_one);
  std::expected<std::uint64_t, JsonError> integer_key(const Token& key, std::uint64_t max_key,
                                                      std::string_view width) const;

  Tape tape_;
  std::size_t pos_ = 0;
};

// Reads a whole document into a T through `Reader::read`.
template <class T>
std::expected<T, JsonError> read_document(std::string_view text);

// ---------------------------------------------------------------------------

namespace reader_detail {
using traits::IsVector;
using traits::IsOptional;
using traits::IsMap;
using traits::IsSet;
using traits::Integer;


// "u8", "u16", "u32", "u64", "i8", ...: the widths named in errors.
template <Integer T>
constexpr std::string_view width_name() {
  constexpr bool is_signed = std::is_signed_v<T>;
  if constexpr (sizeof(T) == 1) return is_signed ? "i8" : "u8";
  if constexpr (sizeof(T) == 2) return is_signed ? "i16" : "u16";
  if constexpr (sizeof(T) == 4) return is_signed ? "i32" : "u32";
  return is_signed ? "i64" : "u64";
}

template <class T>
concept HasReadJson = requires(Reader& r, T& v) {
  { read_json(r, v) } -> std::same_as<Status>;
};
}  // namespace reader_detail

template <class T>
Status Reader::read(T& out) {
  using namespace reader_detail;
  if constexpr (HasReadJson<T>) {
    return read_json(*this, out);
  } else if constexpr (std::same_as<T, bool>) {
    auto v = read_bool();
    if (!v) return std::unexpected(std::move(v.error()));
    out = *v;
    return {};
  } else if constexpr (Integer<T> && std::is_unsigned_v<T>) {
    auto v = read_unsigned(std::numeric_limits<T>::max(), width_name<T>());
    if (!v) return std::unexpected(std::move(v.error()));
    out = static_cast<T>(*v);
    return {};
  } else if constexpr (Integer<T>) {
    auto v = read_signed(std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), width_name<T>());
    if (!v) return std::unexpected(std::move(v.error()));
    out = static_cast<T>(*v);
    return {};
  } else if constexpr (std::floating_point<T>) {
    auto v = read_f64(sizeof(T) == 4 ? "f32" : "f64");
    if (!v) return std::unexpected(std::move(v.error()));
    out = static_cast<T>(*v);
    return {};
  } else if constexpr (std::same_as<T, std::string>) {
    auto v = read_str();
    if (!v) return std::unexpected(std::move(v.error()));
    out.assign(*v);
    return {};
  } else if constexpr (IsOptional<T>::value) {
    if (take_null()) {
      out.reset();
      return {};
    }
    typename T::value_type value{};
    if (auto s = read(value); !s) return s;
    out = std::move(value);
    return {};
  } else if constexpr (IsVector<T>::value) {
    out.clear();
    return read_sequence("a sequence", [&]() -> Status { return read(out.emplace_back()); });
  } else if constexpr (IsMap<T>::value && Integer<typename T::key_type> &&
                       std::is_unsigned_v<typename T::key_type>) {
    using K = typename T::key_type;
    out.clear();
    return read_id_map("a map", std::numeric_limits<K>::max(), [&](std::uint64_t key) -> Status {
      typename T::mapped_type value{};
      if (auto s = read(value); !s) return s;
      out.insert_or_assign(static_cast<K>(key), std::move(value));
      return {};
    });
  } else if constexpr (IsMap<T>::value && std::same_as<typename T::key_type, std::string>) {
    out.clear();
    return read_text_map("a map", [&](std::string_view key) -> Status {
      typename T::mapped_type value{};
      if (auto s = read(value); !s) return s;
      out.insert_or_assign(std::string(key), std::move(value));
      return {};
    });
  } else if constexpr (IsSet<T>::value && Integer<typename T::key_type> && std::is_unsigned_v<typename T::key_type>) {
    out.clear();
    return read_sequence("a sequence", [&]() -> Status {
      typename T::key_type id{};
      if (auto s = read(id); !s) return s;
      out.insert(id);
      return {};
    });
  } else {
    static_assert(sizeof(T) == 0, "no JSON reader: define Status read_json(json::Reader&, T&)");
  }
}

template <class... Members>
Status Reader::read_fields(std::string_view expected, std::span<const Field> fields, Members&... members) {
  ZUR_ASSERT(fields.size() == sizeof...(Members), "one member per declared field");
  return read_record(expected, fields, [&](std::size_t index) -> Status {
    Status result;
    std::size_t i = 0;
    ((i++ == index ? (void)(result = read(members)) : (void)0), ...);
    return result;
  });
}

template <class E>
  requires std::is_enum_v<E>
Status Reader::read_enum(std::string_view expected, std::span<const std::string_view> names, E& out) {
  auto index = read_unit_variant(expected, names);
  if (!index) return std::unexpected(std::move(index.error()));
  out = static_cast<E>(*index);
  return {};
}

template <class T>
std::expected<T, JsonError> read_document(std::string_view text) {
  auto reader = Reader::parse(text);
  if (!reader) return std::unexpected(std::move(reader.error()));
  T value{};
  if (auto s = reader->read(value); !s) return std::unexpected(std::move(s.error()));
  ZUR_ASSERT(reader->at_end(), "a reader consumes the whole document");
  return value;
}

}  // namespace zur_common::json
