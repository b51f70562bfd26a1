#include "zur-common/debug.hpp"

#include <cmath>

#include "zur-common/utf8.hpp"

namespace zur_common {

namespace {

// fmt's "{}" is the shortest text that reads back to the same value of the
// printed type, so a float prints by its own precision, not a double's.
template <class F>
void write_shortest(std::string& out, F v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return;
  }
  std::string s = fmt::format("{}", v);
  std::size_t e = s.find('e');
  std::string mantissa = s.substr(0, e);
  std::string exponent = e == std::string::npos ? std::string() : s.substr(e + 1);
  if (mantissa.find('.') == std::string::npos && exponent.empty()) mantissa += ".0";
  out += mantissa;
  if (!exponent.empty()) {
    // "1e+20" -> "1e20", "1e-05" -> "1e-5".
    bool negative = exponent.front() == '-';
    std::size_t digits = exponent.find_first_not_of("+-0");
    out += 'e';
    if (negative) out += '-';
    out += digits == std::string::npos ? std::string("0") : exponent.substr(digits);
  }
}

// The escape of a control character or quote in a debug string; false for a
// character that stands for itself.
bool write_escaped_control(std::string& out, unsigned char c) {
  switch (c) {
    case '\n': out += "\\n"; return true;
    case '\r': out += "\\r"; return true;
    case '\t': out += "\\t"; return true;
    case '\0': out += "\\0"; return true;
    default:
      if (c < 0x20 || c == 0x7F) {
        fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", c);
        return true;
      }
  }
  return false;
}

}  // namespace

void write_debug_float(std::string& out, double v) { write_shortest(out, v); }
void write_debug_float(std::string& out, float v) { write_shortest(out, v); }

void write_debug_integer(std::string& out, long long v) { fmt::format_to(std::back_inserter(out), "{}", v); }

void write_debug_integer(std::string& out, unsigned long long v) { fmt::format_to(std::back_inserter(out), "{}", v); }

void write_debug_char(std::string& out, char c) { fmt::format_to(std::back_inserter(out), "{:?}", c); }

void write_debug_string(std::string& out, std::string_view s) {
  out.push_back('"');
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (!write_escaped_control(out, c)) {
      out.push_back(ch);
    }
  }
  out.push_back('"');
}

std::string printable_text(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (!write_escaped_control(out, c)) out.push_back(s[i]);
      ++i;
    } else if (std::size_t n = utf8_sequence_length(s.substr(i)); n != 0) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      fmt::format_to(std::back_inserter(out), "\\x{{{:x}}}", c);
      ++i;
    }
  }
  return out;
}

}  // namespace zur_common
