// What the snapshot reader's JSON parser is given of the text: every byte it
// needs to build the snapshot and to find each error where it lies, and none
// it would only hold. The parser's lexer keeps every byte of its current
// token and of the whitespace and punctuation before it, so an unknown value
// of 100 MiB would otherwise be held whole, twice. Here runs of whitespace
// shrink to their first byte, and inside a value the reader skips, well-formed
// string contents vanish and well-formed literals and empty containers become
// "". Anything ill-formed reaches the parser as it is, so it fails alike.
#pragma once

#include <array>
#include <cstddef>
#include <deque>
#include <optional>
#include <vector>

#include "zur-codegen/exchange/snapshot_io.hpp"

namespace zur_codegen::exchange {

// A place in the text as `JsonError` counts it: the 1-based line and the
// bytes consumed on it.
struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
};

// The buffered source, read byte by byte, with the position after the last
// byte and before it.
class ByteStream {
 public:
  explicit ByteStream(SnapshotSource source) : source_(source) {}

  // Whether no byte is left, refilling the buffer when it is used up. A
  // failing source ends the input; its error is kept for the caller.
  bool at_end();
  char peek() const { return buffer_[next_]; }
  void advance();

  Position here() const { return here_; }
  std::optional<SnapshotIoError>& io_error() { return io_error_; }

 private:
  SnapshotSource source_;
  std::array<char, kSnapshotBufferBytes> buffer_;
  std::size_t filled_ = 0;
  std::size_t next_ = 0;
  bool ended_ = false;
  Position here_;
  std::optional<SnapshotIoError> io_error_;
};

class SnapshotFeed {
 public:
  explicit SnapshotFeed(ByteStream& stream) : stream_(stream) {}

  // Whether the parser has no byte left, deciding the next one.
  bool at_end();
  // The next byte for the parser; only after `at_end` said false.
  char peek() const { return out_.front().byte; }
  void advance();

  // Around the last byte given to the parser, and how many it was given.
  Position here() const { return here_; }
  Position before_last() const { return before_last_; }
  std::size_t delivered() const { return delivered_; }
  // Whether bytes were read past what the parser was given.
  bool holds_bytes() const { return !out_.empty() || !ahead_.empty(); }
  // The most bytes held at any one time, so far.
  std::size_t most_held_bytes() const { return most_held_; }

  // The value after the key just read is skipped; `depth` counts the open
  // containers around that key.
  void skip_next_value(std::size_t depth);
  // Every value left in the container open at `depth` is skipped.
  void skip_rest(std::size_t depth);

  // Set once the parser found the end by looking for another byte.
  bool looked_past_end = false;

 private:
  struct Byte {
    char byte;
    Position before;
    Position after;
  };
  enum class Skip : unsigned char { None, NextValue, Rest };

  const Byte* raw(std::size_t i);
  void decide();
  void deliver_raw();
  void drop_raw(std::size_t n);
  template <class Plain>
  void drop_run(Plain plain);
  void decide_in_string();
  bool replaced_by_empty_string();
  std::size_t skippable_escape();
  std::size_t skippable_utf8();
  bool skipping() const { return skip_ != Skip::None; }
  void note_delivered(char c);

  ByteStream& stream_;
  std::deque<Byte> ahead_;  // read from the stream, not yet decided
  std::deque<Byte> out_;    // decided, not yet given to the parser
  Position here_;
  Position before_last_;
  std::size_t delivered_ = 0;
  std::size_t most_held_ = 0;

  // What the bytes decided so far leave open.
  std::vector<char> open_;  // '{' or '['
  bool value_next_ = true;
  bool after_whitespace_ = false;
  bool in_string_ = false;
  bool escaped_ = false;
  bool eliding_string_ = false;
  Skip skip_ = Skip::None;
  std::size_t skip_depth_ = 0;
};

}  // namespace zur_codegen::exchange
