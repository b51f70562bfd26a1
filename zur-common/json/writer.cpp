/*
 * Appends JSON text to `out_` call by call, with no document built in between. Each value first
 * goes through `before_value`, which consults the stack of open levels: in an array it places the
 * comma and line break, while in an object `key` has already done so and `after_key_` admits one
 * value. Begin and end calls must nest and match, which assertions check. Keys and string values
 * share one escaper, which also replaces ill-formed UTF-8.
 */
#include "zur-common/json/writer.hpp"

#include <charconv>
#include <cmath>

#include "zur-common/debug.hpp"
#include "zur-common/error.hpp"

namespace zur_common::json {

namespace {

// The bytes of the UTF-8 sequence that starts at `at` with a byte of 0x80 or
// more: the whole sequence when it is well formed, otherwise its maximal
// subpart (the lead byte and the continuation bytes that could still have
// completed it, at least one byte), which one U+FFFD replaces. Overlong
// forms, surrogates and code points above U+10FFFF are ill formed.
struct Utf8Sequence {
  std::size_t length;
  bool well_formed;
};

// Only the first continuation byte can have a range narrower than 0x80 to 0xBF, depending on the
// lead byte. `at` must be a valid index into `s`.
Utf8Sequence utf8_sequence(std::string_view s, std::size_t at) {
  const auto lead = static_cast<unsigned char>(s[at]);
  std::size_t continuations = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    continuations = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    continuations = 2;
    if (lead == 0xE0) low = 0xA0;   // overlong below U+0800
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    continuations = 3;
    if (lead == 0xF0) low = 0x90;   // overlong below U+10000
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return {1, false};
  }
  for (std::size_t n = 1; n <= continuations; ++n) {
    if (at + n == s.size()) return {n, false};
    const auto c = static_cast<unsigned char>(s[at + n]);
    // The offending byte is not counted, so the caller examines it afresh: in C3 41 only C3 is
    // replaced and the "A" survives.
    if (c < low || c > high) return {n, false};
    low = 0x80;
    high = 0xBF;
  }
  return {continuations + 1, true};
}

}  // namespace

void write_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
  out.push_back('"');
  // Bytes from `plain_from` up to `i` need no change and are not yet copied; they are appended in
  // one piece when something must be replaced or the string ends.
  std::size_t plain_from = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      Utf8Sequence sequence = utf8_sequence(s, i);
      if (!sequence.well_formed) {
        out.append(s, plain_from, i - plain_from);
        out += kReplacement;
        plain_from = i + sequence.length;
      }
      i += sequence.length;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    out.append(s, plain_from, i - plain_from);
    plain_from = ++i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(s, plain_from, s.size() - plain_from);
  out.push_back('"');
}

void Writer::newline_and_indent(std::size_t depth) {
  out_.push_back('\n');
  out_.append(2 * depth, ' ');
}

void Writer::before_value() {
  if (open_.empty()) {
    ZUR_ASSERT(!wrote_value_, "a writer writes one document");
    wrote_value_ = true;
    return;
  }
  Level& level = open_.back();
  if (level.object) {
    ZUR_ASSERT(after_key_, "a value inside an object needs a key first");
    after_key_ = false;
    return;
  }
  // Array elements are counted here, object members in `key`, so a member's value adds no second
  // comma.
  if (level.count++ > 0) out_.push_back(',');
  if (style_ == Style::Pretty) newline_and_indent(open_.size());
}

void Writer::key(std::string_view name) {
  ZUR_ASSERT(!open_.empty() && open_.back().object && !after_key_, "a key belongs inside an object, before a value");
  Level& level = open_.back();
  if (level.count++ > 0) out_.push_back(',');
  if (style_ == Style::Pretty) newline_and_indent(open_.size());
  write_json_string(out_, name);
  out_ += style_ == Style::Pretty ? ": " : ":";
  after_key_ = true;
}

void Writer::id_key(std::uint64_t id) {
  // The largest 64-bit value has 20 digits, so the conversion always fits and `ec` needs no check.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, id);
  key(std::string_view(buf, static_cast<std::size_t>(end - buf)));
}

void Writer::open(bool object, char bracket) {
  // Must precede the push: the comma and indent belong to the enclosing level, not the one being
  // opened.
  before_value();
  out_.push_back(bracket);
  open_.push_back(Level{object, 0});
}

void Writer::close(bool object, char bracket) {
  ZUR_ASSERT(!open_.empty() && open_.back().object == object && !after_key_, "unbalanced JSON writer calls");
  bool any = open_.back().count > 0;
  open_.pop_back();
  // Indents at the depth left after the pop, lining the bracket up with its parent; an empty
  // container stays on one line as {} or [].
  if (any && style_ == Style::Pretty) newline_and_indent(open_.size());
  out_.push_back(bracket);
}

void Writer::begin_object() { open(true, '{'); }
void Writer::end_object() { close(true, '}'); }
void Writer::begin_array() { open(false, '['); }
void Writer::end_array() { close(false, ']'); }

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::boolean(bool v) {
  before_value();
  out_ += v ? "true" : "false";
}

void Writer::unsigned_integer(std::uint64_t v) {
  before_value();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, end);
}

void Writer::signed_integer(std::int64_t v) {
  before_value();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, end);
}

void Writer::number(double v) {
  // JSON has no NaN or infinity. `null` calls `before_value` itself, so this must return before
  // the call below, or the value would be announced twice.
  if (!std::isfinite(v)) return null();
  before_value();
  write_debug_float(out_, v);
}

void Writer::string(std::string_view s) {
  before_value();
  write_json_string(out_, s);
}

}  // namespace zur_common::json
