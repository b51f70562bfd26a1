#include "zur-common/json/tape.hpp"

#include <bit>
#include <iterator>
#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

namespace zur_common::json {
namespace {

// How far the tokenizer has read, published by its iterator so each token can
// be stamped with the byte offset where it ended.
struct ReadProgress {
  const char* read_to = nullptr;
  // The tokenizer compares its position with the end only to fetch its next
  // character, so an equal comparison means it looked past the last byte.
  bool looked_past_end = false;
};

class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* p, ReadProgress* progress) : p_(p), progress_(progress) {}
  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    ++p_;
    progress_->read_to = p_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  friend bool operator==(const CountingIterator& a, const CountingIterator& b) {
    if (a.p_ != b.p_) return false;
    a.progress_->looked_past_end = true;
    return true;
  }

 private:
  const char* p_;
  ReadProgress* progress_;
};

bool is_json_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

class TapeBuilder {
 public:
  using json = nlohmann::json;

  TapeBuilder(Tape& tape, const ReadProgress& progress) : tape_(tape), progress_(progress) {}

  bool null() { return push(TokenKind::Null, 0, consumed()); }
  bool boolean(bool v) { return push(v ? TokenKind::True : TokenKind::False, 0, consumed()); }
  bool number_integer(json::number_integer_t v) {
    return push(TokenKind::Signed, static_cast<std::uint64_t>(v), number_end());
  }
  bool number_unsigned(json::number_unsigned_t v) { return push(TokenKind::Unsigned, v, number_end()); }
  bool number_float(json::number_float_t v, const json::string_t&) {
    return push(TokenKind::Float, std::bit_cast<std::uint64_t>(static_cast<double>(v)), number_end());
  }
  bool string(json::string_t& s) { return push_text(TokenKind::String, s); }
  bool key(json::string_t& s) { return push_text(TokenKind::Key, s); }
  bool binary(json::binary_t&) { return true; }  // never produced by the JSON text format

  bool start_object(std::size_t) { return open(TokenKind::ObjectStart); }
  bool start_array(std::size_t) { return open(TokenKind::ArrayStart); }
  bool end_object() { return close(TokenKind::ObjectEnd); }
  bool end_array() { return close(TokenKind::ArrayEnd); }

  bool parse_error(std::size_t position, const std::string&, const json::exception& ex) {
    // The tokenizer counts its attempt to read past the end as one more byte.
    if (position > tape_.text.size()) {
      OpenValue inside = OpenValue::None;
      if (!open_.empty()) {
        inside = tape_.tokens[open_.back()].kind == TokenKind::ObjectStart ? OpenValue::Object : OpenValue::Array;
      }
      fail(tape_.text.size(), JsonErrorKind::UnexpectedEnd, describe_unexpected_end(inside));
    } else {
      fail(position, JsonErrorKind::Syntax, describe_syntax_error(ex.id, ex.what()));
    }
    return false;
  }

  std::optional<JsonError> error;

 private:
  std::size_t consumed() const { return static_cast<std::size_t>(progress_.read_to - tape_.text.data()); }

  // A number is recognised only once the character after it was read; that
  // character belongs to the next token unless the tokenizer found none. The
  // last byte of the text is no exception: in "01" the "1" is not part of the
  // number 0 but trails it.
  std::size_t number_end() const {
    std::size_t n = consumed();
    return progress_.looked_past_end ? n : n - 1;
  }

  bool push(TokenKind kind, std::uint64_t payload, std::size_t end, std::uint32_t length = 0) {
    tape_.tokens.push_back(Token{end, payload, length, kind});
    return true;
  }

  bool push_text(TokenKind kind, const std::string& s) {
    if (s.size() > std::numeric_limits<std::uint32_t>::max()) {
      fail(consumed(), JsonErrorKind::Syntax, "string too long");
      return false;
    }
    std::uint64_t at = tape_.strings.size();
    tape_.strings += s;
    return push(kind, at, consumed(), static_cast<std::uint32_t>(s.size()));
  }

  bool open(TokenKind kind) {
    if (open_.size() == kMaxDepth) {
      fail(consumed(), JsonErrorKind::RecursionLimit, "recursion limit exceeded");
      return false;
    }
    open_.push_back(tape_.tokens.size());
    return push(kind, 0, consumed());
  }

  bool close(TokenKind kind) {
    tape_.tokens[open_.back()].payload = tape_.tokens.size();
    open_.pop_back();
    return push(kind, 0, consumed());
  }

  void fail(std::size_t offset, JsonErrorKind kind, std::string text) {
    if (!error) error = error_at(tape_.text, offset, kind, std::move(text));
  }

  Tape& tape_;
  const ReadProgress& progress_;
  std::vector<std::size_t> open_;
};

}  // namespace

std::string describe_syntax_error(int exception_id, std::string_view what) {
  if (exception_id == 406) return "number out of range";
  // The tokenizer quotes the raw bytes of the token it gave up on: they may
  // be any size, bytes that are not text, or what a streaming reader never
  // kept. The error's line and column say where it is.
  if (std::size_t quoted = what.find("; last read: "); quoted != std::string_view::npos) {
    what = what.substr(0, quoted);
  }
  std::size_t dash = what.find(" - ");
  if (dash != std::string_view::npos) return "syntax error: " + std::string(what.substr(dash + 3));
  std::size_t colon = what.rfind(": ");
  return "syntax error: " + std::string(colon == std::string_view::npos ? what : what.substr(colon + 2));
}

std::string describe_unexpected_end(OpenValue inside) {
  switch (inside) {
    case OpenValue::Object: return "unexpected end of input while parsing an object";
    case OpenValue::Array: return "unexpected end of input while parsing a list";
    case OpenValue::None: break;
  }
  return "unexpected end of input while parsing a value";
}

std::expected<Tape, JsonError> scan_tape(std::string_view text) {
  Tape tape;
  tape.text = text;
  // A first guess at the token count; the tape grows past it as needed.
  tape.tokens.reserve(text.size() / 8 + 4);

  ReadProgress progress{text.data()};
  TapeBuilder builder(tape, progress);
  CountingIterator first(text.data(), &progress);
  CountingIterator last(text.data() + text.size(), &progress);
  // Not strict: what follows the document is checked below, to report it as
  // trailing characters at the first offending byte.
  bool ok = nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json,
                                      /*strict=*/false, /*ignore_comments=*/false);
  if (builder.error) return std::unexpected(std::move(*builder.error));
  if (!ok || tape.tokens.empty()) {
    return std::unexpected(error_at(text, text.size(), JsonErrorKind::Syntax, "syntax error"));
  }
  std::size_t rest = tape.tokens.back().end;
  while (rest < text.size() && is_json_whitespace(text[rest])) ++rest;
  if (rest < text.size()) {
    return std::unexpected(error_at(text, rest + 1, JsonErrorKind::TrailingCharacters, "trailing characters"));
  }
  return tape;
}

}  // namespace zur_common::json
