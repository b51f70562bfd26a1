/*
 * Reduces a source file to the lines left after conditionals and macro expansion, each tagged with
 * its file and line number. `Preprocessor::file` splits a text into lines and passes them to
 * `line`, which calls `file` again for an include. Macros, the conditional stack and the output
 * are shared through this recursion, so a macro defined in an included file holds for the later
 * lines of the including one. The first error ends the run, and no partial output is returned.
 */
#include "zur-sim/sdk/preprocessor.hpp"

#include <fstream>
#include <sstream>
#include <string_view>

#include <fmt/format.h>

namespace zur_sim::sdk {
namespace {

namespace fs = std::filesystem;

// Ends files that include each other without end. The main source has depth 0, so 32 nested
// includes pass and the next one fails.
constexpr int kMaxIncludeDepth = 32;

std::string_view trim(std::string_view s) {
  // Lines are split at "\n" only, so the "\r" here is what removes CRLF line ends.
  const char* space = " \t\r\f\v";
  std::size_t first = s.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(space) - first + 1);
}

std::string_view first_word(std::string_view s) {
  std::size_t end = s.find_first_of(" \t");
  return s.substr(0, end);
}

// One open #ifdef or #ifndef. `enclosing_active` is fixed when it opens, so an #else inside a
// skipped region cannot switch output back on.
struct Conditional {
  bool enclosing_active;
  bool taken;
  bool seen_else;
};

class Preprocessor {
 public:
  Preprocessor(const std::vector<fs::path>& include_dirs, std::map<std::string, std::string> macros)
      : include_dirs_(include_dirs), macros_(std::move(macros)) {}

  std::expected<void, std::string> file(const fs::path& path, int depth) {
    if (depth > kMaxIncludeDepth) return std::unexpected(fmt::format("{}: include nesting too deep", path.native()));
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(fmt::format("{}: cannot read source", path.native()));
    std::stringstream buffer;
    buffer << in.rdbuf();
    const std::string text = buffer.str();
    // The stack must be back at this depth when the file ends, so a conditional opened here cannot
    // be closed by the including file.
    const std::size_t outer = conditionals_.size();
    unsigned number = 0;
    std::size_t at = 0;
    // With `<=`, a text that is empty or ends in a newline yields one last empty line, which
    // `line` ignores.
    while (at <= text.size()) {
      std::size_t end = text.find('\n', at);
      std::string_view raw = std::string_view(text).substr(at, end == std::string::npos ? std::string::npos : end - at);
      ++number;
      auto done = line(path, number, raw, depth);
      if (!done) return done;
      if (end == std::string::npos) break;
      at = end + 1;
    }
    if (conditionals_.size() != outer) return std::unexpected(fmt::format("{}: unterminated #ifdef", path.native()));
    return {};
  }

  // Moves the result out, so it is meant to be called once, after `file` has succeeded.
  std::vector<SourceLine> take() { return std::move(lines_); }

 private:
  // The top entry is enough, as it carries the state of everything around it.
  bool active() const { return conditionals_.empty() || (conditionals_.back().enclosing_active && conditionals_.back().taken); }

  // Replaces each `${NAME}` in one pass. Inserted values are not scanned again, so a value that
  // itself contains `${B}` comes out unchanged.
  std::expected<std::string, std::string> substitute(std::string_view text) const {
    std::string out;
    std::size_t at = 0;
    while (true) {
      std::size_t open = text.find("${", at);
      if (open == std::string_view::npos) break;
      std::size_t close = text.find('}', open);
      if (close == std::string_view::npos) return std::unexpected(std::string("unterminated ${"));
      out.append(text.substr(at, open - at));
      std::string name(text.substr(open + 2, close - open - 2));
      auto it = macros_.find(name);
      if (it == macros_.end()) return std::unexpected(fmt::format("undefined macro `{}`", name));
      out += it->second;
      at = close + 1;
    }
    out.append(text.substr(at));
    return out;
  }

  std::expected<void, std::string> line(const fs::path& path, unsigned number, std::string_view raw, int depth) {
    auto fail = [&](const std::string& what) {
      return std::unexpected(fmt::format("{}:{}: {}", path.native(), number, what));
    };
    std::string_view text = raw;
    // A comment starts at the first `//` wherever it stands, even between quotes.
    if (std::size_t comment = text.find("//"); comment != std::string_view::npos) text = text.substr(0, comment);
    text = trim(text);
    if (text.empty()) return {};
    if (!text.starts_with('#')) {
      // Checked before substitution, so undefined macros in skipped lines cause no error.
      if (!active()) return {};
      auto expanded = substitute(text);
      if (!expanded) return fail(expanded.error());
      std::string_view kept = trim(*expanded);
      // A line whose macros expand to nothing is dropped like a blank one.
      if (!kept.empty()) lines_.push_back(SourceLine{std::string(kept), path.native(), number});
      return {};
    }
    std::string_view rest = trim(text.substr(1));
    std::string_view directive = first_word(rest);
    std::string_view argument = trim(rest.substr(directive.size()));
    // Conditionals are tracked in skipped regions too; otherwise a nested #endif would close the
    // wrong one.
    if (directive == "ifdef" || directive == "ifndef") {
      if (argument.empty()) return fail(fmt::format("#{} needs a macro name", directive));
      bool defined = macros_.contains(std::string(first_word(argument)));
      conditionals_.push_back(Conditional{active(), directive == "ifdef" ? defined : !defined, false});
      return {};
    }
    if (directive == "else") {
      if (conditionals_.empty() || conditionals_.back().seen_else) return fail("#else without #ifdef");
      conditionals_.back().taken = !conditionals_.back().taken;
      conditionals_.back().seen_else = true;
      return {};
    }
    if (directive == "endif") {
      if (conditionals_.empty()) return fail("#endif without #ifdef");
      conditionals_.pop_back();
      return {};
    }
    // From here on, skipped regions ignore every directive, even unknown ones and #error.
    if (!active()) return {};
    if (directive == "define") {
      std::string_view name = first_word(argument);
      if (name.empty()) return fail("#define needs a macro name");
      // The value is expanded now, not at use: if X is 1 when Y is defined as `${X}`, Y stays 1
      // after X changes. A missing value gives an empty text.
      auto value = substitute(trim(argument.substr(name.size())));
      if (!value) return fail(value.error());
      macros_[std::string(name)] = *value;
      return {};
    }
    if (directive == "error") {
      auto message = substitute(argument);
      // Falls back to the raw text if substitution fails, so the #error is still reported.
      return fail(fmt::format("#error {}", message ? *message : std::string(argument)));
    }
    if (directive == "include") {
      if (argument.size() < 2 || argument.front() != '"' || argument.back() != '"') {
        return fail("#include needs a quoted file name");
      }
      std::string name(argument.substr(1, argument.size() - 2));
      // The including file's own directory comes first, then `include_dirs_` in order; the first
      // regular file found wins.
      std::vector<fs::path> candidates{path.parent_path() / name};
      for (const auto& dir : include_dirs_) candidates.push_back(dir / name);
      for (const auto& candidate : candidates) {
        std::error_code ec;
        // The `ec` overload reports file system errors as a false result instead of throwing, so
        // the search moves on.
        if (fs::is_regular_file(candidate, ec)) return file(candidate, depth + 1);
      }
      return fail(fmt::format("cannot find include file \"{}\"", name));
    }
    return fail(fmt::format("unknown directive #{}", directive));
  }

  // Only a reference, so the caller's vector must outlive this object, as it does in `preprocess`.
  const std::vector<fs::path>& include_dirs_;
  std::map<std::string, std::string> macros_;
  std::vector<Conditional> conditionals_;
  std::vector<SourceLine> lines_;
};

}  // namespace

// `macros` is taken by value, so definitions made in the source do not reach the caller's map.
std::expected<std::vector<SourceLine>, std::string> preprocess(const fs::path& source,
                                                               const std::vector<fs::path>& include_dirs,
                                                               std::map<std::string, std::string> macros) {
  Preprocessor p(include_dirs, std::move(macros));
  auto done = p.file(source, 0);
  if (!done) return std::unexpected(done.error());
  return p.take();
}

}  // namespace zur_sim::sdk
