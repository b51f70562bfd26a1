// Writes JSON text into a caller's string with exact, reproducible bytes:
// compact (no whitespace at all) or pretty (two-space indentation, a newline
// after every opening bracket and element, "key": value, empty containers as
// [] and {}, no trailing newline). Keys appear in call order; integers are
// plain decimal, doubles the shortest text that reads back to the same value
// (non-finite ones as null), strings with the standard JSON escapes.
//
// The writer never writes a text the reader refuses: strings and keys are
// UTF-8, and each ill-formed sequence in them (a stray or missing continuation
// byte, an overlong form, a surrogate, a code point above U+10FFFF) is written
// as one U+FFFD per maximal ill-formed subpart, the usual substitution. Valid
// text is written byte for byte, so such a string reads back replaced, and
// writes again to the same bytes.
//
// `write(x)` writes any integer, bool, floating point value, string,
// std::vector, std::optional (absent = null), std::map keyed by an unsigned id
// ("12", ascending) or by text, std::set of unsigned ids, and every type with
// a `write_json(Writer&, const T&)` found by argument-dependent lookup.
#pragma once

#include "zur-common/type_traits.hpp"

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace zur_common::json {

enum class Style : std::uint8_t { Compact, Pretty };

// Appends JSON text to `out`. Calls must form one well-nested value: a key
// before every value inside an object, matching begin/end pairs.
class Writer {
 public:
  explicit Writer(std::string& out, Style style = Style::Compact) : out_(out), style_(style) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // The next key of the current object.
  void key(std::string_view name);
  // A map key from an id: the decimal number as a string, "12".
  void id_key(std::uint64_t id);

  void null();
  void boolean(bool v);
  void unsigned_integer(std::uint64_t v);
  void signed_integer(std::int64_t v);
  // Shortest round-trip text with ".0" on integral values; null if not finite.
  void number(double v);
  void string(std::string_view s);

  // A variant without data: its name as a string.
  void unit_variant(std::string_view name) { string(name); }
  // A variant with data: {"Name": then the caller writes the data, then end_variant().
  void begin_variant(std::string_view name) {
    begin_object();
    key(name);
  }
  void end_variant() { end_object(); }

  // Writes any supported value.
  template <class T>
  void write(const T& v);
  // key(name), then write(v).
  template <class T>
  void field(std::string_view name, const T& v) {
    key(name);
    write(v);
  }

  // True once one complete value has been written.
  bool complete() const { return open_.empty() && wrote_value_; }

 private:
  struct Level {
    bool object;
    std::uint32_t count;
  };
  void before_value();
  void open(bool object, char bracket);
  void close(bool object, char bracket);
  void newline_and_indent(std::size_t depth);

  std::string& out_;
  Style style_;
  std::vector<Level> open_;
  bool after_key_ = false;
  bool wrote_value_ = false;
};

// Appends `s` as a JSON string with escapes, ill-formed UTF-8 replaced.
void write_json_string(std::string& out, std::string_view s);

// Writes one whole value as a new string.
template <class T>
std::string write_document(const T& v, Style style = Style::Compact);

// ---------------------------------------------------------------------------

namespace writer_detail {
using traits::IsVector;
using traits::IsOptional;
using traits::IsMap;
using traits::IsSet;
using traits::Integer;

template <class T>
concept HasWriteJson = requires(Writer& w, const T& v) { write_json(w, v); };
}  // namespace writer_detail

template <class T>
void Writer::write(const T& v) {
  using namespace writer_detail;
  if constexpr (HasWriteJson<T>) {
    write_json(*this, v);
  } else if constexpr (std::same_as<T, bool>) {
    boolean(v);
  } else if constexpr (Integer<T> && std::is_unsigned_v<T>) {
    unsigned_integer(v);
  } else if constexpr (Integer<T>) {
    signed_integer(v);
  } else if constexpr (std::floating_point<T>) {
    number(static_cast<double>(v));
  } else if constexpr (std::convertible_to<const T&, std::string_view>) {
    string(std::string_view(v));
  } else if constexpr (IsOptional<T>::value) {
    if (v) {
      write(*v);
    } else {
      null();
    }
  } else if constexpr (IsVector<T>::value) {
    begin_array();
    for (const auto& x : v) write(x);
    end_array();
  } else if constexpr (IsMap<T>::value && Integer<typename T::key_type> &&
                       std::is_unsigned_v<typename T::key_type>) {
    begin_object();
    for (const auto& [k, x] : v) {
      id_key(k);
      write(x);
    }
    end_object();
  } else if constexpr (IsMap<T>::value && std::convertible_to<const typename T::key_type&, std::string_view>) {
    begin_object();
    for (const auto& [k, x] : v) {
      key(k);
      write(x);
    }
    end_object();
  } else if constexpr (IsSet<T>::value && Integer<typename T::key_type> && std::is_unsigned_v<typename T::key_type>) {
    begin_array();
    for (const auto& x : v) unsigned_integer(x);
    end_array();
  } else {
    static_assert(sizeof(T) == 0, "no JSON writer: define void write_json(json::Writer&, const T&)");
  }
}

template <class T>
std::string write_document(const T& v, Style style) {
  std::string out;
  Writer w(out, style);
  w.write(v);
  return out;
}

}  // namespace zur_common::json
