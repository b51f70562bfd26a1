/*
 * Finds the nearest `.env` file and feeds its text through a one-pass parser that hands out one
 * assignment at a time. `load_dotenv` settles the starting directory, searches upward, reads the
 * whole file and gives `parse_dotenv` two callbacks, which are the parser's only contact with the
 * environment. `Reader` keeps a single cursor into the text, and each of its helpers leaves that
 * cursor where the next one must begin, so their order matters.
 */
#include "zur-common/dotenv.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>

namespace zur_common {
namespace {

namespace fs = std::filesystem;

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_key_start(char c) { return is_alpha(c) || c == '_'; }
bool is_key_char(char c) { return is_key_start(c) || is_digit(c) || c == '.'; }
// `$NAME` stops before a dot so that "$BASE.bak" keeps its suffix; `${...}`
// takes any key.
bool is_bare_name_char(char c) { return is_key_start(c) || is_digit(c); }

// Returns the first position from `pos` on whose character fails `pred`, or the text's size when
// none does.
std::size_t scan(std::string_view text, std::size_t pos, bool (*pred)(char)) {
  while (pos < text.size() && pred(text[pos])) ++pos;
  return pos;
}

using Lookup = std::function<std::optional<std::string>(std::string_view)>;

void append_variable(std::string& out, std::string_view name, const Lookup& lookup) {
  if (auto v = lookup(name)) out += *v;
}

// Expands the `$` at text[pos] into `out` and moves `pos` past it. A `$` not
// followed by a name stays literal; an unclosed or empty `${` is malformed.
bool substitute(std::string_view text, std::size_t& pos, std::string& out, const Lookup& lookup) {
  std::size_t after = pos + 1;
  if (after < text.size() && text[after] == '{') {
    std::size_t name_start = after + 1;
    std::size_t end = name_start < text.size() && is_key_start(text[name_start])
                          ? scan(text, name_start, is_key_char)
                          : name_start;
    // Rejects `${}` and `${1A}`, where no name starts, and `${A-b}`, where the name stops before
    // something other than the brace.
    if (end == name_start || end >= text.size() || text[end] != '}') return false;
    append_variable(out, text.substr(name_start, end - name_start), lookup);
    pos = end + 1;
    return true;
  }
  if (after < text.size() && is_key_start(text[after])) {
    std::size_t end = scan(text, after, is_bare_name_char);
    append_variable(out, text.substr(after, end - after), lookup);
    pos = end;
    return true;
  }
  // In "$5" only the `$` is copied here; the caller then copies the 5 as an ordinary character.
  out.push_back('$');
  pos = after;
  return true;
}

struct Entry {
  std::string key;
  std::string value;
};

enum class Step { Entry, End, Malformed };

// Walks a `.env` text one assignment at a time.
class Reader {
 public:
  Reader(std::string_view text, const Lookup& lookup) : text_(text), lookup_(lookup) {}

  // On `Step::Entry` the cursor stands at the start of the next line. On `Step::Malformed` it may
  // stand anywhere and `entry` may be half filled, so the caller must stop there.
  Step next(Entry& entry) {
    if (!skip_ignored_lines()) return Step::End;
    // The word counts only with a blank after it, so `exported=1` and `export=1` are read as plain
    // keys.
    if (starts_export()) pos_ = scan(text_, pos_ + 6, is_blank);
    if (at_end() || !is_key_start(peek())) return Step::Malformed;
    std::size_t key_end = scan(text_, pos_, is_key_char);
    entry.key.assign(text_.substr(pos_, key_end - pos_));
    pos_ = scan(text_, key_end, is_blank);
    if (at_end() || peek() != '=') return Step::Malformed;
    ++pos_;
    std::size_t raw_start = pos_;
    pos_ = scan(text_, pos_, is_blank);
    entry.value.clear();
    bool ok = false;
    if (!at_end() && peek() == '\'') {
      ok = single_quoted(entry.value) && rest_of_line_is_empty();
    } else if (!at_end() && peek() == '"') {
      ok = double_quoted(entry.value) && rest_of_line_is_empty();
    } else {
      // Goes back to just after the `=` because `unquoted` needs the blanks to recognise a
      // comment: `KEY= # note` gives an empty value, while `KEY=#x` gives `#x`.
      pos_ = raw_start;
      ok = unquoted(entry.value);
    }
    // A NUL would cut the value short once it is passed on as a C string.
    if (!ok || entry.value.find('\0') != std::string::npos) return Step::Malformed;
    return Step::Entry;
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }

  std::size_t line_end() const {
    std::size_t nl = text_.find('\n', pos_);
    return nl == std::string_view::npos ? text_.size() : nl;
  }
  void move_past_line(std::size_t end) { pos_ = end < text_.size() ? end + 1 : end; }

  // Skips blank and comment lines; false at the end of the text.
  bool skip_ignored_lines() {
    while (true) {
      pos_ = scan(text_, pos_, is_blank);
      if (at_end()) return false;
      std::size_t end = line_end();
      std::string_view rest = text_.substr(pos_, end - pos_);
      // A lone carriage return is a blank line of a file with CRLF line ends.
      if (rest.empty() || rest == "\r" || rest.front() == '#') {
        move_past_line(end);
        continue;
      }
      return true;
    }
  }

  bool starts_export() const {
    return text_.substr(pos_).starts_with("export") && pos_ + 6 < text_.size() && is_blank(text_[pos_ + 6]);
  }

  // After a closing quote only blanks and a comment may follow on the line.
  bool rest_of_line_is_empty() {
    std::size_t end = line_end();
    std::string_view rest = text_.substr(pos_, end - pos_);
    std::size_t first = rest.find_first_not_of(" \t");
    // The comment needs no blank before it here, so `KEY='a'#b` is accepted, while `KEY='a'b` is
    // malformed.
    if (first != std::string_view::npos && rest[first] != '#' && rest.substr(first) != "\r") return false;
    move_past_line(end);
    return true;
  }

  // No character escapes the quote: `'it\'s'` closes after the backslash, and the `s'` left over
  // makes the line malformed.
  bool single_quoted(std::string& out) {
    std::size_t close = text_.find('\'', pos_ + 1);
    if (close == std::string_view::npos) return false;
    out.assign(text_.substr(pos_ + 1, close - pos_ - 1));
    pos_ = close + 1;
    return true;
  }

  bool double_quoted(std::string& out) {
    ++pos_;
    while (!at_end()) {
      char c = peek();
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c == '$') {
        // `substitute` moves the cursor itself. What it appends is not scanned again, so a `$` or
        // a quote inside a variable's value stays literal.
        if (!substitute(text_, pos_, out, lookup_)) return false;
        continue;
      }
      if (c == '\\') {
        if (pos_ + 1 >= text_.size()) return false;
        char e = text_[pos_ + 1];
        if (e == 'n') {
          out.push_back('\n');
        } else if (e == '"' || e == '\\' || e == '$') {
          out.push_back(e);
        } else {
          return false;
        }
        pos_ += 2;
        continue;
      }
      out.push_back(c);
      ++pos_;
    }
    return false;
  }

  bool unquoted(std::string& out) {
    std::size_t end = line_end();
    std::string_view raw = text_.substr(pos_, end - pos_);
    move_past_line(end);
    if (raw.ends_with('\r')) raw.remove_suffix(1);
    // Starts at 1 because each test looks at the character before: `a#b` is kept whole, and `a #b`
    // is cut to `a` and a blank, which the trimming below removes.
    for (std::size_t i = 1; i < raw.size(); ++i) {
      if (raw[i] == '#' && is_blank(raw[i - 1])) {
        raw = raw.substr(0, i);
        break;
      }
    }
    std::size_t first = raw.find_first_not_of(" \t");
    if (first == std::string_view::npos) return true;
    raw = raw.substr(first, raw.find_last_not_of(" \t") - first + 1);
    // Expansion comes after the comment is cut and the blanks are trimmed, so a `#` or outer
    // blanks brought in by a variable survive.
    for (std::size_t i = 0; i < raw.size();) {
      if (raw[i] == '$') {
        if (!substitute(raw, i, out, lookup_)) return false;
      } else {
        out.push_back(raw[i++]);
      }
    }
    return true;
  }

  std::string_view text_;
  // Held by reference, so the function must outlive the reader.
  const Lookup& lookup_;
  std::size_t pos_ = 0;
};

// The nearest ".env" regular file in `dir` or its ancestors.
std::optional<fs::path> find_dotenv(fs::path dir) {
  while (true) {
    fs::path candidate = dir / ".env";
    std::error_code ec;
    // With `ec` a failed check counts as not found instead of throwing, and the search goes on
    // upward.
    if (fs::is_regular_file(candidate, ec)) return candidate;
    // The root is its own parent, so without this stop the loop would never end; `/.env` has been
    // tried by then.
    if (!dir.has_relative_path()) return std::nullopt;
    dir = dir.parent_path();
  }
}

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::nullopt;
  return data;
}

}  // namespace

std::optional<fs::path> load_dotenv(const std::optional<fs::path>& start) {
  std::error_code ec;
  fs::path dir = start ? fs::absolute(*start, ec) : fs::current_path(ec);
  if (ec) return std::nullopt;
  dir = dir.lexically_normal();
  // Drops a trailing slash: the parent of `/a/b/` is `/a/b`, so the same directory would be
  // searched twice.
  if (!dir.has_filename() && dir.has_relative_path()) dir = dir.parent_path();

  std::optional<fs::path> file = find_dotenv(dir);
  if (!file) return std::nullopt;
  std::optional<std::string> text = read_file(*file);
  if (!text) return std::nullopt;

  // Lookups see the environment, not the file: with A already set to x, the lines `A=1` and `B=$A`
  // give B the value x.
  parse_dotenv(
      *text,
      [](std::string_view name) -> std::optional<std::string> {
        // The name is a view into the text with no NUL after it, hence the copy.
        if (const char* v = std::getenv(std::string(name).c_str())) return std::string(v);
        return std::nullopt;
      },
      [](std::string_view key, std::string_view value) {
        // An existing variable keeps its value; a failed set is ignored like every other failure here.
        (void)::setenv(std::string(key).c_str(), std::string(value).c_str(), 0);
      });
  // Returned even when parsing stopped at a malformed line.
  return file;
}

void parse_dotenv(std::string_view text, const std::function<std::optional<std::string>(std::string_view)>& lookup,
                  const std::function<void(std::string_view key, std::string_view value)>& assign) {
  // `entry` is reused for every line, so the views given to `assign` hold only during that call.
  Reader reader(text, lookup);
  Entry entry;
  while (reader.next(entry) == Step::Entry) assign(entry.key, entry.value);
}

}  // namespace zur_common
