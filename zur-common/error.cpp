/*
 * Turns an error chain into the text shown for a failed run, and ends the process when an internal
 * check fails. The report follows the `source` links inward and gathers the causes first, because
 * the layout depends on how many there are.
 */
#include "zur-common/error.hpp"

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace zur_common {
namespace {

// Appends `text`, indenting every line after the first by `indent` blanks.
void append_indented(std::string& out, std::string_view text, std::size_t indent) {
  std::size_t start = 0;
  bool first = true;
  while (true) {
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!first) {
      out += '\n';
      // Empty lines get no indent, which would only leave trailing blanks.
      if (!line.empty()) out.append(indent, ' ');
    }
    out += line;
    first = false;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
}

}  // namespace

std::string render_error_report(const Error& error) {
  std::string out = "Error: ";
  out += error.message;
  std::vector<const Error*> causes;
  for (const Error* cause = error.source.get(); cause != nullptr; cause = cause->source.get()) {
    causes.push_back(cause);
  }
  if (causes.empty()) return out;
  out += "\n\nCaused by:";
  if (causes.size() == 1) {
    out += "\n    ";
    append_indented(out, causes.front()->message, 4);
    return out;
  }
  for (std::size_t i = 0; i < causes.size(); ++i) {
    // Five columns, the colon and a blank make seven, so the indent of 7 below lines up a
    // message's further lines under its first.
    out += fmt::format("\n{:>5}: ", i);
    append_indented(out, causes[i]->message, 7);
  }
  return out;
}

void invariant_failed(const char* expression, const char* file, int line, const std::string& detail) {
  std::fprintf(stderr, "internal invariant broken: %s at %s:%d%s%s\n", expression, file, line,
               detail.empty() ? "" : ": ", detail.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace zur_common
