// The one debug-text form of every value that reaches a message, a log field
// or a stored identity: records `Name { a: 1 }`, tuples `Name(x, y)`, unit
// variants `Name`, `None` / `Some(x)`, lists `[a, b]`, maps `{k: v}`, sets
// `{a, b}`, quoted strings, shortest round-trip floats with `.0` when integral.
//
// A type gets its debug form from a free function found by argument-dependent
// lookup:  void write_debug(zur_common::DebugWriter&, const T&);
// built on the record/tuple/list builders below. `fmt::format("{}", dbg(x))`
// and `debug_string(x)` print any such value.
#pragma once

#include "zur-common/type_traits.hpp"

#include <array>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

namespace zur_common {

class DebugWriter;

namespace debug_detail {
using traits::IsOptional;
using traits::IsPair;
using traits::IsTuple;
using traits::IsVariant;
using traits::IsSmartPtr;
template <class T>
concept HasWriteDebug = requires(DebugWriter& w, const T& v) { write_debug(w, v); };
template <class T>
concept Rangeish = requires(const T& v) {
  std::begin(v);
  std::end(v);
};
template <class T>
concept MapLike = requires { typename T::key_type; typename T::mapped_type; };
template <class T>
concept SetLike = requires { typename T::key_type; } && !MapLike<T>;
}  // namespace debug_detail

// Shortest text that reads back to the same value of the argument's own
// type, with ".0" on integral values: 0.1f prints "0.1", as 0.1 does.
void write_debug_float(std::string& out, double v);
void write_debug_float(std::string& out, float v);
// A double-quoted string with escapes.
void write_debug_string(std::string& out, std::string_view s);
// Text from outside the program (a file, a library's words about one) made
// fit to print: well-formed UTF-8 stays as it is, control characters are
// escaped as in a debug string, and each byte of an ill-formed sequence
// becomes `\x{c0}`. Quotes and backslashes are kept: the text is not quoted.
std::string printable_text(std::string_view s);
// Decimal integers and single-quoted chars with escapes. Out of line: fmt's
// formatter, instantiated here, would be compiled again in every file.
void write_debug_integer(std::string& out, long long v);
void write_debug_integer(std::string& out, unsigned long long v);
void write_debug_char(std::string& out, char c);

// Appends debug text to a string; the builders nest through it.
class DebugWriter {
 public:
  explicit DebugWriter(std::string& out) : out_(out) {}

  std::string& out() { return out_; }
  void raw(std::string_view s) { out_ += s; }

  template <class T>
  void value(const T& v);

  // `Name { a: 1, b: 2 }`, or `Name` without fields.
  class Record {
   public:
    Record(DebugWriter& w, std::string_view name) : w_(w) { w_.raw(name); }
    template <class T>
    Record& field(std::string_view name, const T& v) {
      w_.raw(any_ ? ", " : " { ");
      any_ = true;
      w_.raw(name);
      w_.raw(": ");
      w_.value(v);
      return *this;
    }
    void finish() {
      if (any_) w_.raw(" }");
    }

   private:
    DebugWriter& w_;
    bool any_ = false;
  };

  // `Name(x, y)`; with an empty name `(x, y)`; `Name` alone without items.
  class Tuple {
   public:
    Tuple(DebugWriter& w, std::string_view name) : w_(w), bare_(name.empty()) {
      w_.raw(name);
      if (bare_) w_.raw("(");
    }
    template <class T>
    Tuple& item(const T& v) {
      if (!bare_ || any_) w_.raw(any_ ? ", " : "(");
      any_ = true;
      w_.value(v);
      return *this;
    }
    void finish() {
      if (any_ || bare_) w_.raw(")");
    }

   private:
    DebugWriter& w_;
    bool bare_;
    bool any_ = false;
  };

  // `[a, b]`, or with braces `{a, b}` for sets and `{k: v}` for maps.
  class Seq {
   public:
    Seq(DebugWriter& w, char open, char close) : w_(w), close_(close) { w_.out().push_back(open); }
    template <class T>
    Seq& item(const T& v) {
      sep();
      w_.value(v);
      return *this;
    }
    template <class K, class V>
    Seq& entry(const K& k, const V& v) {
      sep();
      w_.value(k);
      w_.raw(": ");
      w_.value(v);
      return *this;
    }
    void finish() { w_.out().push_back(close_); }

   private:
    void sep() {
      if (any_) w_.raw(", ");
      any_ = true;
    }
    DebugWriter& w_;
    char close_;
    bool any_ = false;
  };

  Record record(std::string_view name) { return Record(*this, name); }
  Tuple tuple(std::string_view name = {}) { return Tuple(*this, name); }
  Seq list() { return Seq(*this, '[', ']'); }
  Seq set() { return Seq(*this, '{', '}'); }
  Seq map() { return Seq(*this, '{', '}'); }
  // A variant without data prints its name alone.
  void unit(std::string_view name) { raw(name); }

 private:
  std::string& out_;
};

template <class T>
void DebugWriter::value(const T& v) {
  using namespace debug_detail;
  using U = std::remove_cvref_t<T>;
  if constexpr (HasWriteDebug<U>) {
    write_debug(*this, v);
  } else if constexpr (std::same_as<U, bool>) {
    raw(v ? "true" : "false");
  } else if constexpr (std::same_as<U, char>) {
    write_debug_char(out_, v);
  } else if constexpr (std::same_as<U, unsigned __int128>) {
    if (v == 0) {
      raw("0");
    } else {
      char buf[40];
      int n = 0;
      for (unsigned __int128 x = v; x != 0; x /= 10) buf[n++] = static_cast<char>('0' + static_cast<int>(x % 10));
      while (n > 0) out_.push_back(buf[--n]);
    }
  } else if constexpr (std::signed_integral<U>) {
    write_debug_integer(out_, static_cast<long long>(v));
  } else if constexpr (std::unsigned_integral<U>) {
    write_debug_integer(out_, static_cast<unsigned long long>(v));
  } else if constexpr (std::same_as<U, float>) {
    write_debug_float(out_, v);
  } else if constexpr (std::floating_point<U>) {
    write_debug_float(out_, static_cast<double>(v));
  } else if constexpr (std::convertible_to<const U&, std::string_view>) {
    write_debug_string(out_, std::string_view(v));
  } else if constexpr (std::same_as<U, std::filesystem::path>) {
    write_debug_string(out_, v.native());
  } else if constexpr (std::same_as<U, std::monostate>) {
    raw("()");
  } else if constexpr (IsOptional<U>::value) {
    if (v) {
      raw("Some(");
      value(*v);
      raw(")");
    } else {
      raw("None");
    }
  } else if constexpr (IsSmartPtr<U>::value) {
    if (v) {
      value(*v);
    } else {
      raw("None");
    }
  } else if constexpr (IsPair<U>::value) {
    tuple().item(v.first).item(v.second).finish();
  } else if constexpr (IsTuple<U>::value) {
    auto t = tuple();
    std::apply([&](const auto&... xs) { (t.item(xs), ...); }, v);
    t.finish();
  } else if constexpr (IsVariant<U>::value) {
    std::visit([&](const auto& x) { value(x); }, v);
  } else if constexpr (MapLike<U>) {
    auto m = map();
    for (const auto& [k, x] : v) m.entry(k, x);
    m.finish();
  } else if constexpr (SetLike<U>) {
    auto s = set();
    for (const auto& x : v) s.item(x);
    s.finish();
  } else if constexpr (Rangeish<U>) {
    auto l = list();
    for (const auto& x : v) l.item(x);
    l.finish();
  } else {
    static_assert(sizeof(U) == 0, "no debug form: define write_debug(DebugWriter&, const T&)");
  }
}

template <class T>
std::string debug_string(const T& v) {
  std::string out;
  DebugWriter w(out);
  w.value(v);
  return out;
}

// Wraps a value so fmt prints its debug form: fmt::format("{}", dbg(x)).
template <class T>
struct Dbg {
  const T& value;
};
template <class T>
Dbg<T> dbg(const T& v) {
  return Dbg<T>{v};
}

}  // namespace zur_common

template <class T>
struct fmt::formatter<zur_common::Dbg<T>> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const zur_common::Dbg<T>& d, Ctx& ctx) const {
    std::string s = zur_common::debug_string(d.value);
    return fmt::formatter<std::string_view>::format(s, ctx);
  }
};
