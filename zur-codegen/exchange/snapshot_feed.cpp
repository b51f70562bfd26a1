#include "zur-codegen/exchange/snapshot_feed.hpp"

#include <algorithm>
#include <string_view>

#include "zur-common/error.hpp"
#include "zur-common/json/tape.hpp"
#include "zur-common/utf8.hpp"

namespace zur_codegen::exchange {
namespace {

bool is_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool ByteStream::at_end() {
  if (next_ < filled_) return false;
  if (ended_) return true;
  auto got = source_(std::span<char>(buffer_));
  if (!got) {
    io_error_ = std::move(got.error());
    ended_ = true;
    return true;
  }
  ZUR_ASSERT(*got <= buffer_.size(), "a snapshot source fills at most its buffer");
  if (*got == 0) {
    ended_ = true;
    return true;
  }
  filled_ = *got;
  next_ = 0;
  return false;
}

void ByteStream::advance() {
  char c = buffer_[next_++];
  if (c == '\n') {
    ++here_.line;
    here_.column = 0;
  } else {
    ++here_.column;
  }
}

const SnapshotFeed::Byte* SnapshotFeed::raw(std::size_t i) {
  while (ahead_.size() <= i) {
    if (stream_.at_end()) return nullptr;
    Byte b{stream_.peek(), stream_.here(), {}};
    stream_.advance();
    b.after = stream_.here();
    ahead_.push_back(b);
    most_held_ = std::max(most_held_, ahead_.size() + out_.size());
  }
  return &ahead_[i];
}

bool SnapshotFeed::at_end() {
  while (out_.empty()) {
    if (ahead_.empty() && stream_.at_end()) return true;
    decide();
  }
  return false;
}

void SnapshotFeed::advance() {
  const Byte b = out_.front();
  out_.pop_front();
  here_ = b.after;
  before_last_ = b.before;
  ++delivered_;
}

void SnapshotFeed::skip_next_value(std::size_t depth) {
  if (skip_ == Skip::None && open_.size() == depth) {
    skip_ = Skip::NextValue;
    skip_depth_ = depth;
  }
}

void SnapshotFeed::skip_rest(std::size_t depth) {
  if (skip_ == Skip::None && open_.size() == depth) {
    skip_ = Skip::Rest;
    skip_depth_ = depth;
  }
}

void SnapshotFeed::deliver_raw() {
  out_.push_back(ahead_.front());
  ahead_.pop_front();
}

void SnapshotFeed::drop_raw(std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) ahead_.pop_front();
}

// Keeps the state of the text up to date with a byte given to the parser
// outside a string.
void SnapshotFeed::note_delivered(char c) {
  after_whitespace_ = is_whitespace(c);
  if (after_whitespace_) return;
  switch (c) {
    case '{':
    case '[':
      open_.push_back(c);
      value_next_ = c == '[';
      return;
    case '}':
    case ']':
      if (skip_ != Skip::None && open_.size() == skip_depth_) skip_ = Skip::None;
      if (!open_.empty()) open_.pop_back();
      value_next_ = false;
      return;
    case ',':
      if (skip_ == Skip::NextValue && open_.size() == skip_depth_) skip_ = Skip::None;
      value_next_ = !open_.empty() && open_.back() == '[';
      return;
    case ':': value_next_ = true; return;
    case '"':
      in_string_ = true;
      escaped_ = false;
      eliding_string_ = skipping();
      return;
    default: value_next_ = false; return;
  }
}

// Drops the bytes at the front of the stream that `plain` picks, straight
// from its buffer: the bulk of a long skipped string or whitespace run.
template <class Plain>
void SnapshotFeed::drop_run(Plain plain) {
  if (!ahead_.empty()) return;
  while (!stream_.at_end() && plain(stream_.peek())) stream_.advance();
}

void SnapshotFeed::decide() {
  if (in_string_ && eliding_string_ && !escaped_) {
    drop_run([](char c) {
      const auto u = static_cast<unsigned char>(c);
      return u >= 0x20 && u < 0x80 && c != '"' && c != '\\';
    });
  } else if (!in_string_ && after_whitespace_) {
    drop_run(is_whitespace);
  }
  if (raw(0) == nullptr) return;
  if (in_string_) return decide_in_string();
  const char c = raw(0)->byte;
  if (is_whitespace(c) && after_whitespace_) return drop_raw(1);
  if (skipping() && value_next_ && replaced_by_empty_string()) return;
  deliver_raw();
  note_delivered(c);
}

// In a skipped value, a well-formed literal, [] or {} in a value's place
// becomes "", which resets the parser's token; an empty container deeper
// than the parser allows stays, to fail as it would.
bool SnapshotFeed::replaced_by_empty_string() {
  const char c = raw(0)->byte;
  std::size_t length = 0;
  if (c == 't' || c == 'f' || c == 'n') {
    const std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
    for (std::size_t i = 0; i < word.size(); ++i) {
      const Byte* b = raw(i);
      if (b == nullptr || b->byte != word[i]) return false;
    }
    length = word.size();
  } else if (c == '[' || c == '{') {
    if (open_.size() >= zur_common::json::kMaxDepth) return false;
    // Whitespace after the bracket shrinks to its first byte as it would
    // anywhere else: the rest is dropped as it is read, never held, so a
    // container that turns out not to be empty reaches the parser alike.
    std::size_t i = 1;
    if (raw(1) != nullptr && is_whitespace(raw(1)->byte)) {
      while (ahead_.size() > 2 && is_whitespace(ahead_[2].byte)) ahead_.erase(ahead_.begin() + 2);
      if (ahead_.size() == 2) {
        while (!stream_.at_end() && is_whitespace(stream_.peek())) stream_.advance();
      }
      i = 2;
    }
    const Byte* close = raw(i);
    if (close == nullptr || close->byte != (c == '[' ? ']' : '}')) return false;
    length = i + 1;
  } else {
    return false;
  }
  const Byte first = ahead_[0];
  const Byte last = ahead_[length - 1];
  drop_raw(length);
  out_.push_back(Byte{'"', first.before, first.after});
  out_.push_back(Byte{'"', last.before, last.after});
  after_whitespace_ = false;
  value_next_ = false;
  return true;
}

// The length of the well-formed escape at the front: \" \\ \/ \b \f \n \r
// \t, \uXXXX outside the surrogates, or a surrogate pair; 0 otherwise.
std::size_t SnapshotFeed::skippable_escape() {
  const Byte* kind = raw(1);
  if (kind == nullptr) return 0;
  if (std::string_view("\"\\/bfnrt").find(kind->byte) != std::string_view::npos) return 2;
  if (kind->byte != 'u') return 0;
  auto unit = [&](std::size_t at) -> int {
    int value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      const Byte* b = raw(at + i);
      const int digit = b == nullptr ? -1 : hex_value(b->byte);
      if (digit < 0) return -1;
      value = value * 16 + digit;
    }
    return value;
  };
  const int first = unit(2);
  if (first < 0 || (first >= 0xDC00 && first <= 0xDFFF)) return 0;
  if (first < 0xD800 || first > 0xDBFF) return 6;
  const Byte* backslash = raw(6);
  const Byte* u = raw(7);
  if (backslash == nullptr || backslash->byte != '\\' || u == nullptr || u->byte != 'u') return 0;
  const int second = unit(8);
  return second >= 0xDC00 && second <= 0xDFFF ? 12 : 0;
}

// The length of the well-formed UTF-8 sequence of two or more bytes at the
// front, as the parser's lexer accepts them; 0 otherwise.
std::size_t SnapshotFeed::skippable_utf8() {
  char sequence[4];
  std::size_t length = 0;
  for (; length < sizeof sequence; ++length) {
    const Byte* b = raw(length);
    if (b == nullptr) break;
    sequence[length] = b->byte;
  }
  return zur_common::utf8_sequence_length(std::string_view(sequence, length));
}

// Inside a string of a skipped value, what is well formed vanishes; from the
// first byte that is not, the rest of the string goes to the parser as it is.
void SnapshotFeed::decide_in_string() {
  const char c = raw(0)->byte;
  const auto u = static_cast<unsigned char>(c);
  if (eliding_string_ && !escaped_) {
    std::size_t skippable = 0;
    if (c == '\\') {
      skippable = skippable_escape();
    } else if (u >= 0x80) {
      skippable = skippable_utf8();
    } else if (u >= 0x20 && c != '"') {
      skippable = 1;
    }
    if (skippable != 0) return drop_raw(skippable);
    if (c != '"') eliding_string_ = false;
  }
  deliver_raw();
  if (escaped_) {
    escaped_ = false;
  } else if (c == '\\') {
    escaped_ = true;
  } else if (c == '"') {
    in_string_ = false;
    value_next_ = false;
    after_whitespace_ = false;
  }
}

}  // namespace zur_codegen::exchange
