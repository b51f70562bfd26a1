/*
 * Reads typed values from a token tape with a single forward cursor. Parsing builds the whole tape
 * first, so syntax errors surface before any value is read; each later call looks at the token
 * under the cursor, checks it and moves past it. Containers hand control to a callback for each
 * value and check that it left the cursor just behind that value, which is how nested types
 * compose. A scalar read that fails leaves the cursor in place, but a container read may fail with
 * the cursor part way in, so a reader is not meant to resume after an error.
 */
#include "zur-common/json/reader.hpp"

#include <bit>

#include <fmt/format.h>

#include "zur-common/debug.hpp"

namespace zur_common::json {
namespace {

bool is_start(TokenKind kind) { return kind == TokenKind::ObjectStart || kind == TokenKind::ArrayStart; }

// "`A`", "`A` or `B`", "one of `A`, `B`, `C`".
std::string expected_names(std::size_t count, FunctionRef<std::string_view(std::size_t)> name_of) {
  // An enumeration may have no variants at all; the sentence in the error must still read well.
  if (count == 0) return "no variant";
  if (count == 1) return fmt::format("`{}`", name_of(0));
  if (count == 2) return fmt::format("`{}` or `{}`", name_of(0), name_of(1));
  std::string text = "one of ";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) text += ", ";
    fmt::format_to(std::back_inserter(text), "`{}`", name_of(i));
  }
  return text;
}

}  // namespace

std::optional<std::uint64_t> parse_id_key(std::string_view key, std::uint64_t max_key) {
  // Twenty digits is the length of the largest 64-bit number, so a longer key cannot fit.
  if (key.empty() || key.size() > 20) return std::nullopt;
  // A lone "0" passes; "00" and "07" do not, so each id has just one spelling.
  if (key.size() > 1 && key.front() == '0') return std::nullopt;
  std::uint64_t value = 0;
  // With max_key 255, the key "256" reaches value 25, which passes the first comparison with 25;
  // the digit 6 is then more than 255 - 250 = 5, so the key is refused before value can overflow.
  for (char c : key) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // value * 10 + digit <= max_key, without underflow when max_key < digit.
    if (value > max_key / 10 || digit > max_key - value * 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::string unexpected_text(TokenKind kind, std::uint64_t payload, std::string_view text) {
  std::string out;
  switch (kind) {
    case TokenKind::Unsigned: return fmt::format("integer `{}`", payload);
    case TokenKind::Signed: return fmt::format("integer `{}`", static_cast<std::int64_t>(payload));
    // The payload is the double's bit pattern, not a number to convert, so it is reinterpreted
    // rather than cast.
    case TokenKind::Float:
      out = "floating point `";
      write_debug_float(out, std::bit_cast<double>(payload));
      out += '`';
      return out;
    case TokenKind::String:
    case TokenKind::Key:
      out = "string ";
      write_debug_string(out, text);
      return out;
    case TokenKind::True: return "boolean `true`";
    case TokenKind::False: return "boolean `false`";
    case TokenKind::Null: return "null";
    case TokenKind::ObjectStart: return "map";
    case TokenKind::ArrayStart: return "sequence";
    // An end token is not a value, so a caller asking to name one has misplaced the cursor and
    // meets the assertion below.
    case TokenKind::ObjectEnd:
    case TokenKind::ArrayEnd: break;
  }
  ZUR_ASSERT(false, "no value at the cursor");
  return out;
}

// A tape error is passed on unchanged, with the position the scan gave it. On success the reader
// takes over the tape, and with it the decoded strings that later views point into.
std::expected<Reader, JsonError> Reader::parse(std::string_view text) {
  auto tape = scan_tape(text);
  if (!tape) return std::unexpected(std::move(tape.error()));
  return Reader(std::move(*tape));
}

// Looks at the token under the cursor without moving it; callers advance pos_ themselves once they
// accept the token.
const Token& Reader::next() const {
  ZUR_ASSERT(pos_ < tape_.tokens.size(), "read past the end of the document");
  return tape_.tokens[pos_];
}

ValueKind Reader::peek() const {
  switch (next().kind) {
    case TokenKind::ObjectStart: return ValueKind::Object;
    case TokenKind::ArrayStart: return ValueKind::Array;
    case TokenKind::String: return ValueKind::String;
    case TokenKind::Unsigned:
    case TokenKind::Signed: return ValueKind::Integer;
    case TokenKind::Float: return ValueKind::Float;
    case TokenKind::True:
    case TokenKind::False: return ValueKind::Boolean;
    case TokenKind::Null: return ValueKind::Null;
    // A key counts as no value either: the map and record readers step over it before they let a
    // callback peek.
    case TokenKind::ObjectEnd:
    case TokenKind::ArrayEnd:
    case TokenKind::Key: break;
  }
  ZUR_ASSERT(false, "the cursor is not before a value");
  return ValueKind::Null;
}

// The index just after the value that starts at index. A start token's payload is the index of its
// matching end token, so a container is stepped over in one move: for [1,2] the tokens are 0 to 3,
// the start holds 3 and the result is 4. This also serves to count elements and to check
// callbacks.
std::size_t Reader::value_end(std::size_t index) const {
  const Token& token = tape_.tokens[index];
  return is_start(token.kind) ? static_cast<std::size_t>(token.payload) + 1 : index + 1;
}

void Reader::skip_value() {
  // Called only for its bounds check; the token itself is not needed.
  next();
  pos_ = value_end(pos_);
}

// For strings and keys the payload is an offset into the tape's decoded text, so escapes are
// already resolved when names are compared.
std::string_view Reader::text_of(const Token& token) const {
  return std::string_view(tape_.strings).substr(static_cast<std::size_t>(token.payload), token.length);
}

JsonError Reader::error_after(const Token& token, JsonErrorKind kind, std::string text) const {
  return error_at(tape_.text, token.end, kind, std::move(text));
}

JsonError Reader::invalid_type(const Token& token, std::string_view expected) const {
  return error_after(token, JsonErrorKind::InvalidType,
                     fmt::format("invalid type: {}, expected {}", unexpected_text(token), expected));
}

std::expected<std::uint64_t, JsonError> Reader::read_unsigned(std::uint64_t max, std::string_view expected) {
  const Token& token = next();
  if (token.kind == TokenKind::Unsigned && token.payload <= max) {
    // The reference names a tape element, not the cursor, so it stays valid after the move.
    ++pos_;
    return token.payload;
  }
  // "-0" is the one signed integer text whose value is not negative.
  if (token.kind == TokenKind::Signed && token.payload == 0) {
    ++pos_;
    return 0;
  }
  // An integer that does not fit is an invalid value, while anything else, a float such as 1.0
  // included, is an invalid type. In both cases the cursor has not moved.
  if (token.kind == TokenKind::Unsigned || token.kind == TokenKind::Signed) {
    return std::unexpected(error_after(
        token, JsonErrorKind::InvalidValue,
        fmt::format("invalid value: {}, expected {}", unexpected_text(token), expected)));
  }
  return std::unexpected(invalid_type(token, expected));
}

std::expected<std::int64_t, JsonError> Reader::read_signed(std::int64_t min, std::int64_t max,
                                                           std::string_view expected) {
  const Token& token = next();
  bool in_range = false;
  // Both bounds are compared as unsigned numbers, so each is cast only once its sign is known: a
  // negative max refuses the token outright, and a min of zero or less cannot exclude it. For an
  // i8, 127 passes and 128 fails.
  if (token.kind == TokenKind::Unsigned) {
    // A positive lower bound (a nonzero count) applies to these tokens too.
    in_range = max >= 0 && token.payload <= static_cast<std::uint64_t>(max) &&
               (min <= 0 || token.payload >= static_cast<std::uint64_t>(min));
  } else if (token.kind == TokenKind::Signed) {
    // The payload holds the signed number's bits, and the cast brings the negative value back.
    auto v = static_cast<std::int64_t>(token.payload);
    in_range = v >= min && v <= max;
  } else {
    return std::unexpected(invalid_type(token, expected));
  }
  if (!in_range) {
    return std::unexpected(error_after(
        token, JsonErrorKind::InvalidValue,
        fmt::format("invalid value: {}, expected {}", unexpected_text(token), expected)));
  }
  ++pos_;
  // Lossless for both kinds: an unsigned payload that passed is at most max, which fits the signed
  // type.
  return static_cast<std::int64_t>(token.payload);
}

std::expected<double, JsonError> Reader::read_f64(std::string_view expected) {
  const Token& token = next();
  switch (token.kind) {
    // Integers are accepted as numbers here; those beyond 2^53 may round to the nearest double.
    case TokenKind::Unsigned: ++pos_; return static_cast<double>(token.payload);
    case TokenKind::Signed: ++pos_; return static_cast<double>(static_cast<std::int64_t>(token.payload));
    case TokenKind::Float: ++pos_; return std::bit_cast<double>(token.payload);
    default: return std::unexpected(invalid_type(token, expected));
  }
}

std::expected<bool, JsonError> Reader::read_bool() {
  const Token& token = next();
  if (token.kind == TokenKind::True || token.kind == TokenKind::False) {
    ++pos_;
    return token.kind == TokenKind::True;
  }
  return std::unexpected(invalid_type(token, "a boolean"));
}

std::expected<std::string_view, JsonError> Reader::read_str() {
  const Token& token = next();
  if (token.kind != TokenKind::String) return std::unexpected(invalid_type(token, "a string"));
  ++pos_;
  return text_of(token);
}

bool Reader::take_null() {
  // Not finding a null is no error: the caller goes on to read the same token as a value.
  if (next().kind != TokenKind::Null) return false;
  ++pos_;
  return true;
}

// Runs a callback that must read exactly the value at the cursor.
Status Reader::call_for_one_value(FunctionRef<Status()> read_one) {
  // Worked out before the callback runs, because the callback moves pos_. The check applies only
  // on success, as a failed callback may stop anywhere inside the value. Without it, an element
  // callback that read nothing would keep read_sequence on the same token for good.
  std::size_t end = value_end(pos_);
  Status s = read_one();
  ZUR_ASSERT(!s || pos_ == end, "a value callback must read exactly one value");
  return s;
}

Status Reader::read_sequence(std::string_view expected, FunctionRef<Status()> element) {
  const Token& open = next();
  if (open.kind != TokenKind::ArrayStart) return std::unexpected(invalid_type(open, expected));
  ++pos_;
  // An opened container has its end token on the tape, so this loop needs no bounds check of its
  // own.
  while (tape_.tokens[pos_].kind != TokenKind::ArrayEnd) {
    if (auto s = call_for_one_value(element); !s) return s;
  }
  ++pos_;
  return {};
}

Status Reader::read_record(std::string_view expected, std::span<const Field> fields,
                           FunctionRef<Status(std::size_t)> field) {
  const Token& open = next();
  const std::size_t count = fields.size();

  // The array form is positional: the element's place is the field's index, and no names are
  // looked at.
  if (open.kind == TokenKind::ArrayStart) {
    ++pos_;
    std::size_t given = 0;
    while (tape_.tokens[pos_].kind != TokenKind::ArrayEnd) {
      // Three elements for two fields stop here with given at 2; the loop counts the third, and
      // the error says length 3, placed at the closing bracket.
      if (given == count) {
        // Too long: count every element to name the length found.
        while (tape_.tokens[pos_].kind != TokenKind::ArrayEnd) {
          pos_ = value_end(pos_);
          ++given;
        }
        return std::unexpected(error_after(tape_.tokens[pos_], JsonErrorKind::InvalidLength,
                                           fmt::format("invalid length {}, expected fewer elements in array", given)));
      }
      std::size_t index = given++;
      if (auto s = call_for_one_value([&] { return field(index); }); !s) return s;
    }
    // A short array is accepted only if every field it stops before is MayOmit. MayOmitKey is not
    // enough, since it lets only the object form leave the field out.
    for (std::size_t i = given; i < count; ++i) {
      if (fields[i].presence != Presence::MayOmit) {
        return std::unexpected(error_after(tape_.tokens[pos_], JsonErrorKind::InvalidLength,
                                           fmt::format("invalid length {}, expected {} with {} element{}", given,
                                                       expected, count, count == 1 ? "" : "s")));
      }
    }
    ++pos_;
    return {};
  }

  if (open.kind != TokenKind::ObjectStart) return std::unexpected(invalid_type(open, expected));
  ++pos_;
  // Records of up to 64 fields track their keys in a local array, so only larger ones allocate.
  // The two lambdas below must choose by the same test on count.
  constexpr std::size_t kInline = 64;
  bool seen_inline[kInline] = {};
  std::vector<bool> seen_heap;
  if (count > kInline) seen_heap.assign(count, false);
  auto seen = [&](std::size_t i) -> bool { return count > kInline ? seen_heap[i] : seen_inline[i]; };
  auto mark = [&](std::size_t i) {
    if (count > kInline) {
      seen_heap[i] = true;
    } else {
      seen_inline[i] = true;
    }
  };

  while (tape_.tokens[pos_].kind == TokenKind::Key) {
    const Token& key = tape_.tokens[pos_];
    std::string_view name = text_of(key);
    // Keys may come in any order, so each is looked up by name; index equal to count means that no
    // field matched.
    std::size_t index = 0;
    while (index < count && fields[index].name != name) ++index;
    // Past the key now, so that both the skip and the callback start at the value.
    ++pos_;
    // Unknown keys are dropped with their whole value, nested or not. They are not marked as seen,
    // so repeating one is no error.
    if (index == count) {
      skip_value();
      continue;
    }
    // Refused before the second value is read, so it never reaches the callback.
    if (seen(index)) {
      return std::unexpected(error_after(key, JsonErrorKind::DuplicateField, fmt::format("duplicate field `{}`", name)));
    }
    mark(index);
    if (auto s = call_for_one_value([&] { return field(index); }); !s) return s;
  }
  // The loop ends at the object's end token, which is where a missing field is reported. The first
  // one in declaration order is named, and both optional kinds pass.
  const Token& close = tape_.tokens[pos_];
  for (std::size_t i = 0; i < count; ++i) {
    if (!seen(i) && fields[i].presence == Presence::Required) {
      return std::unexpected(
          error_after(close, JsonErrorKind::MissingField, fmt::format("missing field `{}`", fields[i].name)));
    }
  }
  ++pos_;
  return {};
}

// Shared by read_variant and read_unit_variant. The tag is either a bare string or the only key of
// an object, and variant is called at most once, with the index of the name found.
Status Reader::read_tagged(std::string_view expected, std::size_t count,
                           FunctionRef<std::string_view(std::size_t)> name_of, FunctionRef<bool(std::size_t)> has_data,
                           FunctionRef<Status(std::size_t)> variant) {
  auto find = [&](const Token& tag) -> std::expected<std::size_t, JsonError> {
    std::string_view name = text_of(tag);
    for (std::size_t i = 0; i < count; ++i) {
      if (name_of(i) == name) return i;
    }
    return std::unexpected(error_after(
        tag, JsonErrorKind::UnknownVariant,
        fmt::format("unknown variant `{}`, expected {}", name, expected_names(count, name_of))));
  };
  // For a variant without data, the tag and any null are consumed before this call, so the
  // callback must leave the cursor where it finds it.
  auto no_read = [&](std::size_t index) -> Status {
    std::size_t before = pos_;
    Status s = variant(index);
    ZUR_ASSERT(!s || pos_ == before, "a variant without data reads nothing");
    return s;
  };

  const Token& open = next();
  if (open.kind == TokenKind::String) {
    auto index = find(open);
    if (!index) return std::unexpected(std::move(index.error()));
    // A bare name leaves nowhere for the data to stand, so it is refused for a variant that needs
    // some.
    if (has_data(*index)) {
      return std::unexpected(error_after(open, JsonErrorKind::InvalidType,
                                         fmt::format("invalid type: unit variant, expected data for variant `{}`",
                                                     name_of(*index))));
    }
    ++pos_;
    return no_read(*index);
  }
  if (open.kind != TokenKind::ObjectStart) return std::unexpected(invalid_type(open, expected));

  // Both ends are kept because the cursor moves on while the data is read, and the checks below
  // still need them.
  const std::size_t open_at = pos_;
  const std::size_t close_at = static_cast<std::size_t>(open.payload);
  auto key_count = [&] {
    std::size_t keys = 0;
    // From a key, i + 1 is its value and value_end of that is the next key. In {"A":1,"B":[2]} i
    // goes from 1 to 3 to 7, the closing token, which gives 2 keys.
    for (std::size_t i = open_at + 1; i < close_at; i = value_end(i + 1)) ++keys;
    return keys;
  };
  ++pos_;
  if (pos_ == close_at) {
    return std::unexpected(error_after(tape_.tokens[pos_], JsonErrorKind::InvalidLength,
                                       "invalid length 0, expected map with a single key"));
  }
  const Token& tag = tape_.tokens[pos_];
  auto index = find(tag);
  if (!index) return std::unexpected(std::move(index.error()));
  ++pos_;
  if (has_data(*index)) {
    if (auto s = call_for_one_value([&] { return variant(*index); }); !s) return s;
  } else {
    // The object form of a variant without data must hold an explicit null.
    const Token& value = next();
    if (value.kind != TokenKind::Null) {
      return std::unexpected(error_after(value, JsonErrorKind::InvalidType,
                                         fmt::format("invalid type: {}, expected null for unit variant `{}`",
                                                     unexpected_text(value), name_of(*index))));
    }
    ++pos_;
    if (auto s = no_read(*index); !s) return s;
  }
  // Checked only after the first entry, so variant has already run when a second key is found, and
  // a fault in the first entry's data is reported ahead of it.
  if (pos_ != close_at) {
    return std::unexpected(error_after(tape_.tokens[pos_], JsonErrorKind::InvalidLength,
                                       fmt::format("invalid length {}, expected map with a single key", key_count())));
  }
  ++pos_;
  return {};
}

Status Reader::read_variant(std::string_view expected, std::span<const VariantName> variants,
                            FunctionRef<Status(std::size_t)> variant) {
  return read_tagged(
      expected, variants.size(), [&](std::size_t i) { return variants[i].name; },
      [&](std::size_t i) { return variants[i].has_data; }, variant);
}

std::expected<std::size_t, JsonError> Reader::read_unit_variant(std::string_view expected,
                                                                std::span<const std::string_view> names) {
  // Set by the callback, which runs on the way to every successful return; the starting 0 is never
  // handed out as a result.
  std::size_t found = 0;
  Status s = read_tagged(
      expected, names.size(), [&](std::size_t i) { return names[i]; }, [](std::size_t) { return false; },
      [&](std::size_t i) -> Status {
        found = i;
        return {};
      });
  if (!s) return std::unexpected(std::move(s.error()));
  return found;
}

Status Reader::read_id_map(std::string_view expected, std::uint64_t max_key, FunctionRef<Status(std::uint64_t)> entry) {
  const Token& open = next();
  if (open.kind != TokenKind::ObjectStart) return std::unexpected(invalid_type(open, expected));
  ++pos_;
  while (tape_.tokens[pos_].kind == TokenKind::Key) {
    const Token& key = tape_.tokens[pos_];
    // Any fault in the key, from a sign to a number above max_key, ends in the same message;
    // read_integer_key_map tells them apart.
    auto id = parse_id_key(text_of(key), max_key);
    if (!id) {
      return std::unexpected(
          error_after(key, JsonErrorKind::InvalidValue, "invalid value: expected key to be a number in quotes"));
    }
    ++pos_;
    if (auto s = call_for_one_value([&] { return entry(*id); }); !s) return s;
  }
  ++pos_;
  return {};
}

std::expected<std::uint64_t, JsonError> Reader::integer_key(const Token& key, std::uint64_t max_key,
                                                           std::string_view width) const {
  std::string_view text = text_of(key);
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  auto fail = [&](JsonErrorKind kind, std::string message) {
    return std::unexpected(error_after(key, kind, std::move(message)));
  };
  // A lone "-" gets through this first test and is caught below, when no digit follows it.
  const bool negative = !text.empty() && text.front() == '-';
  if (text.empty() || !(negative || is_digit(text.front()))) {
    return fail(JsonErrorKind::InvalidValue, "invalid value: expected key to be a number in quotes");
  }
  // The longest JSON integer at the start: an optional minus, then a lone 0
  // or digits without a leading zero.
  std::size_t end = negative ? 1 : 0;
  const std::size_t digits = end;
  // A leading 0 is a whole number by itself, so "007" stops after one digit and the rest is
  // reported as text after the number, just as ".5" is in "1.5".
  if (end < text.size() && text[end] == '0') {
    ++end;
  } else {
    while (end < text.size() && is_digit(text[end])) ++end;
  }
  if (end == digits) return fail(JsonErrorKind::InvalidValue, "invalid value: expected key to be a number in quotes");
  if (end < text.size()) {
    return fail(JsonErrorKind::Syntax, fmt::format("expected a closing double quote after the number in key `{}`", text));
  }
  std::string_view number = text.substr(digits);
  auto out_of_range = [&] {
    return fail(JsonErrorKind::InvalidValue, fmt::format("invalid value: integer `{}`, expected {}", text, width));
  };
  // The minus was cut from number, so this comparison accepts exactly "-0"; "-00" has already
  // failed as a syntax error.
  if (negative) {
    // "-0" is the one negative-looking integer whose value is not negative.
    if (number != "0") return out_of_range();
    return 0;
  }
  std::uint64_t value = 0;
  // There is no length limit as in parse_id_key; the checks at each digit are enough. With max_key
  // 255, "300" has value 30 when its last digit comes, and 30 is more than 25, so it is refused
  // before multiplying.
  for (char c : number) {
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > max_key / 10) return out_of_range();
    value *= 10;
    if (digit > max_key - value) return out_of_range();
    value += digit;
  }
  return value;
}

Status Reader::read_integer_key_map(std::string_view expected, std::uint64_t max_key, std::string_view width,
                                    FunctionRef<Status(std::uint64_t)> entry) {
  const Token& open = next();
  if (open.kind != TokenKind::ObjectStart) return std::unexpected(invalid_type(open, expected));
  ++pos_;
  while (tape_.tokens[pos_].kind == TokenKind::Key) {
    // Since "-0" and "0" both give 0, entry can receive the same id from two different spellings.
    auto id = integer_key(tape_.tokens[pos_], max_key, width);
    if (!id) return std::unexpected(std::move(id.error()));
    ++pos_;
    if (auto s = call_for_one_value([&] { return entry(*id); }); !s) return s;
  }
  ++pos_;
  return {};
}

Status Reader::read_text_map(std::string_view expected, FunctionRef<Status(std::string_view)> entry) {
  const Token& open = next();
  if (open.kind != TokenKind::ObjectStart) return std::unexpected(invalid_type(open, expected));
  ++pos_;
  while (tape_.tokens[pos_].kind == TokenKind::Key) {
    // The view points into the tape's strings, not at the cursor, so it holds while entry reads
    // the value. Repeated keys are not detected here: entry is simply called again.
    std::string_view key = text_of(tape_.tokens[pos_]);
    ++pos_;
    if (auto s = call_for_one_value([&] { return entry(key); }); !s) return s;
  }
  ++pos_;
  return {};
}

}  // namespace zur_common::json
