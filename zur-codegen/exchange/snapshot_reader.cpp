/*
 * Parses snapshot JSON straight into typed structs, with no document tree in between. Bytes pass
 * from the source through ByteStream and SnapshotFeed to nlohmann's SAX parser, whose events
 * SnapshotBuilder turns into writes through typed pointers. A stack of frames tells what the next
 * value belongs to: `next_slot` picks its destination, `store` or `open` checks its type, and
 * `close` checks completeness. Control also runs backwards, as the builder tells the feed which
 * values it will not use. The first error stops the parse, and a failed read of the source takes
 * precedence over the JSON error it leads to.
 */
#include "zur-codegen/exchange/snapshot_reader.hpp"

#include "zur-codegen/exchange/snapshot_feed.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "zur-common/error.hpp"
#include "zur-common/json/reader.hpp"
#include "zur-common/json/tape.hpp"

namespace zur_codegen::exchange {
namespace {

namespace json = zur_common::json;
using json::JsonError;
using json::JsonErrorKind;
using json::TokenKind;

// The parser's input: a single-pass iterator over the feed. Only its
// comparison with the end reads ahead, as the parser compares before each byte.
class FeedIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = char;

  FeedIterator() = default;  // the end
  explicit FeedIterator(SnapshotFeed* feed) : feed_(feed) {}

  // Needs a preceding comparison with the end that returned false, because that comparison is what
  // makes the feed decide the byte shown here.
  char operator*() const { return feed_->peek(); }
  FeedIterator& operator++() {
    feed_->advance();
    return *this;
  }
  FeedIterator operator++(int) {
    FeedIterator old = *this;
    ++*this;
    return old;
  }
  // Comparing has effects: `at_end` may refill the buffer and decide the next byte. A feed with a
  // byte left differs from the end iterator, so the parser goes on. When both sides are at an end,
  // the feed is marked, which `at_number_end` later relies on to place a number that closes the
  // input.
  friend bool operator==(const FeedIterator& a, const FeedIterator& b) {
    bool a_end = a.feed_ == nullptr || a.feed_->at_end();
    bool b_end = b.feed_ == nullptr || b.feed_->at_end();
    if (a_end && b_end) {
      if (a.feed_ != nullptr) a.feed_->looked_past_end = true;
      if (b.feed_ != nullptr) b.feed_->looked_past_end = true;
      return true;
    }
    return a_end == b_end && a.feed_ == b.feed_;
  }

 private:
  // Not owned, and null for the end iterator. Copies share the one feed, so advancing one moves
  // them all.
  SnapshotFeed* feed_ = nullptr;
};

// Where a value read from the document goes. Each record, list and map is
// filled in place; a tile set takes its members one at a time.
using Groups = std::map<std::string, ExchangeTrafficSummary>;
// A set orders its elements by value, so there is no address to hand out before the number is
// known. The slot keeps the set instead, and `store` inserts the number once it has passed the
// range check; repeated tiles collapse into one.
struct TileInsert {
  std::set<std::uint16_t>* tiles;
};
using Slot = std::variant<std::uint16_t*, std::uint32_t*, std::uint64_t*, std::string*, ExchangeItemWidth*, TileInsert,
                          ExchangeScheduleSnapshot*, ExchangeScheduleProblem*, ExchangeScheduleTransfer*,
                          ExchangeScheduleDestination*, ExchangeTrafficSummary*, std::vector<ExchangeScheduleProblem>*,
                          std::vector<ExchangeScheduleTransfer>*, std::vector<std::uint32_t>*,
                          std::vector<ExchangeScheduleDestination>*, std::set<std::uint16_t>*,
                          std::map<std::uint32_t, std::string>*, std::map<std::uint32_t, Groups>*, Groups*>;

// A record's name in errors, its fields in declaration order and where each
// field's value goes.
struct RecordShape {
  std::string_view name;
  std::span<const json::Field> fields;
  // `record` must hold the pointer type this shape belongs to, or `std::get` throws. The index is
  // a position in `fields`, so the switch in each accessor below and its field table have to
  // change together; the last field is the fallback case there.
  Slot (*field)(const Slot& record, std::size_t index);
};

// The order matters beyond error texts: a record may also be written as an array, whose elements
// are matched to these fields by position. Fields that may be omitted therefore stand last, since
// an array can leave out only its tail.
constexpr json::Field kSnapshotFields[] = {{"schema_version"},
                                           {"tile_count"},
                                           {"phases"},
                                           {"phase_labels", json::Presence::MayOmit},
                                           {"phase_traffic", json::Presence::MayOmit}};
constexpr json::Field kProblemFields[] = {{"phase"}, {"transfers"}};
constexpr json::Field kTransferFields[] = {{"source"}, {"source_addresses"}, {"destinations"}, {"words"}, {"width"}};
constexpr json::Field kDestinationFields[] = {{"tile"}, {"address"}};
constexpr json::Field kSummaryFields[] = {
    {"logical_transfers"}, {"transmitted_bytes"}, {"received_bytes"}, {"source_tiles"}, {"destination_tiles"}};

const RecordShape kSnapshotShape{"struct ExchangeScheduleSnapshot", kSnapshotFields,
                                 [](const Slot& record, std::size_t index) -> Slot {
                                   auto* s = std::get<ExchangeScheduleSnapshot*>(record);
                                   switch (index) {
                                     case 0: return &s->schema_version;
                                     case 1: return &s->tile_count;
                                     case 2: return &s->phases;
                                     case 3: return &s->phase_labels;
                                     default: return &s->phase_traffic;
                                   }
                                 }};
const RecordShape kProblemShape{"struct ExchangeScheduleProblem", kProblemFields,
                                [](const Slot& record, std::size_t index) -> Slot {
                                  auto* p = std::get<ExchangeScheduleProblem*>(record);
                                  if (index == 0) return &p->phase;
                                  return &p->transfers;
                                }};
const RecordShape kTransferShape{"struct ExchangeScheduleTransfer", kTransferFields,
                                 [](const Slot& record, std::size_t index) -> Slot {
                                   auto* t = std::get<ExchangeScheduleTransfer*>(record);
                                   switch (index) {
                                     case 0: return &t->source;
                                     case 1: return &t->source_addresses;
                                     case 2: return &t->destinations;
                                     case 3: return &t->words;
                                     default: return &t->width;
                                   }
                                 }};
const RecordShape kDestinationShape{"struct ExchangeScheduleDestination", kDestinationFields,
                                    [](const Slot& record, std::size_t index) -> Slot {
                                      auto* d = std::get<ExchangeScheduleDestination*>(record);
                                      if (index == 0) return &d->tile;
                                      return &d->address;
                                    }};
const RecordShape kSummaryShape{"struct ExchangeTrafficSummary", kSummaryFields,
                                [](const Slot& record, std::size_t index) -> Slot {
                                  auto* s = std::get<ExchangeTrafficSummary*>(record);
                                  switch (index) {
                                    case 0: return &s->logical_transfers;
                                    case 1: return &s->transmitted_bytes;
                                    case 2: return &s->received_bytes;
                                    case 3: return &s->source_tiles;
                                    default: return &s->destination_tiles;
                                  }
                                }};

// Null for slots that are not records. Callers dereference the result without a check, so they
// first make sure that the slot or frame is a record.
const RecordShape* record_shape(const Slot& slot) {
  return std::visit(
      []<class P>(P) -> const RecordShape* {
        if constexpr (std::is_same_v<P, ExchangeScheduleSnapshot*>) return &kSnapshotShape;
        if constexpr (std::is_same_v<P, ExchangeScheduleProblem*>) return &kProblemShape;
        if constexpr (std::is_same_v<P, ExchangeScheduleTransfer*>) return &kTransferShape;
        if constexpr (std::is_same_v<P, ExchangeScheduleDestination*>) return &kDestinationShape;
        if constexpr (std::is_same_v<P, ExchangeTrafficSummary*>) return &kSummaryShape;
        return nullptr;
      },
      slot);
}

// What kind of value a slot takes, and how errors name what it expected.
enum class Takes : std::uint8_t { Integer, Text, Width, Record, List, IdMap, TextMap };

// Decided by the slot's type alone, so it can be asked before any value is seen.
Takes takes(const Slot& slot) {
  return std::visit(
      []<class P>(P) {
        if constexpr (std::is_same_v<P, std::uint16_t*> || std::is_same_v<P, std::uint32_t*> ||
                      std::is_same_v<P, std::uint64_t*> || std::is_same_v<P, TileInsert>) {
          return Takes::Integer;
        } else if constexpr (std::is_same_v<P, std::string*>) {
          return Takes::Text;
        } else if constexpr (std::is_same_v<P, ExchangeItemWidth*>) {
          return Takes::Width;
        } else if constexpr (std::is_same_v<P, std::map<std::uint32_t, std::string>*> ||
                             std::is_same_v<P, std::map<std::uint32_t, Groups>*>) {
          return Takes::IdMap;
        } else if constexpr (std::is_same_v<P, Groups*>) {
          return Takes::TextMap;
        } else if constexpr (std::is_same_v<P, std::vector<ExchangeScheduleProblem>*> ||
                             std::is_same_v<P, std::vector<ExchangeScheduleTransfer>*> ||
                             std::is_same_v<P, std::vector<std::uint32_t>*> ||
                             std::is_same_v<P, std::vector<ExchangeScheduleDestination>*> ||
                             std::is_same_v<P, std::set<std::uint16_t>*>) {
          return Takes::List;
        } else {
          // Whatever is not listed above counts as a record. A new slot type that is not a record
          // needs its own branch, or `record_shape` returns null for it and its callers
          // dereference that.
          return Takes::Record;
        }
      },
      slot);
}

// The width of an integer slot: its largest value and its name in errors.
std::pair<std::uint64_t, std::string_view> integer_width(const Slot& slot) {
  // Tiles inserted into a set are bound by the same 16-bit limit as a plain u16 field. The last
  // return takes whatever is left as u64, so the function is meant for integer slots only.
  if (std::holds_alternative<std::uint16_t*>(slot) || std::holds_alternative<TileInsert>(slot)) {
    return {std::numeric_limits<std::uint16_t>::max(), "u16"};
  }
  if (std::holds_alternative<std::uint32_t*>(slot)) return {std::numeric_limits<std::uint32_t>::max(), "u32"};
  return {std::numeric_limits<std::uint64_t>::max(), "u64"};
}

// `store` and `open` spell some of these texts out themselves, so a changed wording has to be
// changed there too.
std::string_view expected_text(const Slot& slot) {
  switch (takes(slot)) {
    case Takes::Integer: return integer_width(slot).second;
    case Takes::Text: return "a string";
    case Takes::Width: return "variant identifier";
    case Takes::Record: return record_shape(slot)->name;
    case Takes::List: return "a sequence";
    case Takes::IdMap:
    case Takes::TextMap: break;
  }
  return "a map";
}

// A scalar value as the parser reported it.
struct Scalar {
  TokenKind kind;
  // Raw bits whose meaning depends on `kind`: the number itself when unsigned, two's complement
  // when signed, the bit pattern of a double when a float. Other kinds leave it 0.
  std::uint64_t payload = 0;
  // A view into the parser's own string, valid only during the event that delivered it; whatever
  // is kept must be copied, as `store` does.
  std::string_view text;

  std::string found() const { return json::unexpected_text(kind, payload, text); }
};

constexpr std::string_view kWidthNames[] = {"Word32", "Paired64"};

// The match is exact, including case. Both spellings of a width, the plain string and the object
// with a single key, go through here and so accept the same names.
std::optional<ExchangeItemWidth> width_named(std::string_view name) {
  if (name == kWidthNames[0]) return ExchangeItemWidth::Word32;
  if (name == kWidthNames[1]) return ExchangeItemWidth::Paired64;
  return std::nullopt;
}

std::string unknown_width(std::string_view name) {
  return fmt::format("unknown variant `{}`, expected `{}` or `{}`", name, kWidthNames[0], kWidthNames[1]);
}

// One open object or array of the document.
struct Frame {
  // A record frame may be an object or an array, told apart by `object`, while a width frame is
  // the object form of a width, such as {"Word32": null}. Skip is the default, so a frame that is
  // given no target ignores its contents.
  enum class Kind : std::uint8_t { Record, List, Map, Width, Skip };
  Kind kind = Kind::Skip;
  bool object = false;
  // Record, List, Map: what is being filled.
  Slot target{};
  // Record object, Map: where the value after the last key goes (nothing:
  // skipped).
  std::optional<Slot> pending;
  // Record array: elements met; Width: keys met.
  std::size_t count = 0;
  // Record object: the fields met, by declaration index.
  std::uint32_t seen = 0;
  // Width: its null is still to come.
  bool awaiting_null = false;
  // Width: where a second key was found.
  std::optional<Position> extra_key_at;
};

// Builds the snapshot from the parser's events, one open value per frame.
class SnapshotBuilder {
 public:
  using nj = nlohmann::json;

  // Both references are kept, so the stream and the feed must outlive the builder.
  SnapshotBuilder(ByteStream& stream, SnapshotFeed& feed) : stream_(stream), feed_(feed) {}

  bool null() { return scalar({TokenKind::Null, 0, {}}, at_consumed()); }
  bool boolean(bool v) { return scalar({v ? TokenKind::True : TokenKind::False, 0, {}}, at_consumed()); }
  // nlohmann reports integers with a minus sign here and the others as unsigned. The cast keeps
  // the bits, so -1 becomes the largest 64-bit value; `store` must look at the kind before it
  // trusts the size.
  bool number_integer(nj::number_integer_t v) {
    return scalar({TokenKind::Signed, static_cast<std::uint64_t>(v), {}}, at_number_end());
  }
  bool number_unsigned(nj::number_unsigned_t v) { return scalar({TokenKind::Unsigned, v, {}}, at_number_end()); }
  // Integers too large for 64 bits arrive here as well. 18446744073709551616 is therefore refused
  // as a float of the wrong type, not as an integer out of range.
  bool number_float(nj::number_float_t v, const nj::string_t&) {
    return scalar({TokenKind::Float, std::bit_cast<std::uint64_t>(static_cast<double>(v)), {}}, at_number_end());
  }
  bool string(nj::string_t& s) { return scalar({TokenKind::String, 0, s}, at_consumed()); }
  bool binary(nj::binary_t&) { return true; }  // never produced by the JSON text format
  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(nj::string_t& name);

  bool parse_error(std::size_t position, const std::string&, const nj::exception& ex) {
    // The parser counts its attempt to read past the end as one more byte,
    // and a byte it put back as not read.
    if (position > feed_.delivered()) {
      json::OpenValue inside = json::OpenValue::None;
      if (!frames_.empty()) inside = frames_.back().object ? json::OpenValue::Object : json::OpenValue::Array;
      // The stream's position is used, not the feed's: the feed may have dropped bytes the parser
      // was never given, and the end of the input lies after those too.
      return fail(stream_.here(), JsonErrorKind::UnexpectedEnd, json::describe_unexpected_end(inside));
    }
    // With 10 bytes delivered, position 11 was handled above as the end of input, position 10
    // blames the last byte and yields the place after it, and position 9 means that byte was put
    // back, so the place before it is reported.
    Position at = position == feed_.delivered() ? feed_.here() : feed_.before_last();
    return fail(at, JsonErrorKind::Syntax, json::describe_syntax_error(ex.id, ex.what()));
  }

  // Filled while parsing, so after an error it holds a partial result; `read_snapshot` hands it
  // out only when no error was recorded.
  ExchangeScheduleSnapshot snapshot;
  std::optional<JsonError> error;

 private:
  Position at_consumed() const { return feed_.here(); }
  // A number is recognised only once the byte after it was read; that byte
  // belongs to the next token unless the parser found none.
  Position at_number_end() const { return feed_.looked_past_end ? feed_.here() : feed_.before_last(); }

  // Keeps the first error and returns false, which the event handlers pass on to make the parser
  // stop.
  bool fail(Position at, JsonErrorKind kind, std::string text) {
    if (!error) error = JsonError{kind, std::move(text), at.line, at.column};
    return false;
  }
  bool invalid_type(Position at, std::string_view found, std::string_view expected) {
    return fail(at, JsonErrorKind::InvalidType, fmt::format("invalid type: {}, expected {}", found, expected));
  }

  std::optional<Slot> next_slot();
  bool scalar(const Scalar& value, Position at);
  bool store(const Slot& slot, const Scalar& value, Position at);
  bool open(bool object);
  bool close();
  bool close_record(const Frame& frame, Position at);
  bool close_width(const Frame& frame, Position at);

  void element_done();

  ByteStream& stream_;
  SnapshotFeed& feed_;
  // One frame for each container the parser has reported open, skipped ones included. Its size is
  // therefore the depth the feed expects in `skip_next_value` and `skip_rest`.
  std::vector<Frame> frames_;
  bool root_taken_ = false;
};

// Where the value starting now goes; nothing when it is skipped.
std::optional<Slot> SnapshotBuilder::next_slot() {
  if (frames_.empty()) {
    ZUR_ASSERT(!root_taken_, "the parser delivers one document");
    root_taken_ = true;
    // The root is a record slot, so a scalar at the top level is refused by `store` and only an
    // object or an array gets further.
    return Slot(&snapshot);
  }
  Frame& frame = frames_.back();
  switch (frame.kind) {
    case Frame::Kind::Record: {
      // `key` set this just before, or left it empty for an unknown field. Taking it out means one
      // key serves exactly one value.
      if (frame.object) return std::exchange(frame.pending, std::nullopt);
      const RecordShape& shape = *record_shape(frame.target);
      std::size_t index = frame.count++;
      // For a destination given as [1, 2, 3], indexes 0 and 1 go to `tile` and `address`, and the
      // third element has no slot. The count still reaches 3, which `close_record` reports.
      if (index >= shape.fields.size()) return std::nullopt;  // counted for the length error
      return shape.field(frame.target, index);
    }
    case Frame::Kind::List:
      return std::visit(
          []<class P>(P list) -> Slot {
            if constexpr (std::is_same_v<P, std::set<std::uint16_t>*>) {
              return TileInsert{list};
            } else if constexpr (requires { list->emplace_back(); }) {
              // Growing the vector may move its elements, but no pointer to an older one is still
              // in use: the previous element was finished, and its frame popped, before the next
              // value starts. The parent frame points to the vector itself, not into it.
              return &list->emplace_back();
            } else {
              ZUR_ASSERT(false, "a list frame fills a list");
              return TileInsert{nullptr};
            }
          },
          frame.target);
    case Frame::Kind::Map: return std::exchange(frame.pending, std::nullopt);
    case Frame::Kind::Width:
    case Frame::Kind::Skip: break;
  }
  return std::nullopt;
}

bool SnapshotBuilder::scalar(const Scalar& value, Position at) {
  // Width frames are handled before `next_slot`, since the value in {"Word32": null} carries
  // nothing to store: the key already chose the width.
  if (!frames_.empty() && frames_.back().kind == Frame::Kind::Width) {
    Frame& width = frames_.back();
    if (!width.awaiting_null) return true;  // a value after a second key, only counted
    if (value.kind != TokenKind::Null) {
      // The variant can be named from the target because `key` wrote it there before this value
      // arrived.
      return invalid_type(at, value.found(),
                          fmt::format("null for unit variant `{}`", item_width_name(*std::get<ExchangeItemWidth*>(width.target))));
    }
    width.awaiting_null = false;
    return true;
  }
  std::optional<Slot> slot = next_slot();
  if (slot && !store(*slot, value, at)) return false;
  element_done();
  return true;
}

// Once a record given as an array has all its members, whatever else the
// array holds is only counted, so the feed need not pass it on.
void SnapshotBuilder::element_done() {
  // Called after a value is complete, when the top frame is the container around it; at the end of
  // the root there is none.
  if (frames_.empty()) return;
  const Frame& frame = frames_.back();
  if (frame.kind != Frame::Kind::Record || frame.object) return;
  // For a transfer this happens after the fifth element. Later elements still arrive as events, in
  // the feed's shortened form, so the count stays exact.
  if (frame.count >= record_shape(frame.target)->fields.size()) feed_.skip_rest(frames_.size());
}

bool SnapshotBuilder::store(const Slot& slot, const Scalar& value, Position at) {
  switch (takes(slot)) {
    case Takes::Integer: {
      auto [max, width] = integer_width(slot);
      std::optional<std::uint64_t> number;
      // For a u16 slot 65535 passes, while 70000 and -5 are invalid values; 1.0 and "5" are
      // invalid types, because the kind is wrong whatever the number.
      if (value.kind == TokenKind::Unsigned && value.payload <= max) number = value.payload;
      // "-0" is the one signed integer text whose value is not negative.
      if (value.kind == TokenKind::Signed && value.payload == 0) number = 0;
      if (!number) {
        if (value.kind == TokenKind::Unsigned || value.kind == TokenKind::Signed) {
          return fail(at, JsonErrorKind::InvalidValue,
                      fmt::format("invalid value: {}, expected {}", value.found(), width));
        }
        return invalid_type(at, value.found(), width);
      }
      // Narrowing is lossless here, since the number was checked against the limit of this very
      // slot.
      std::visit(
          [&]<class P>(P target) {
            if constexpr (std::is_same_v<P, TileInsert>) {
              target.tiles->insert(static_cast<std::uint16_t>(*number));
            } else if constexpr (std::is_pointer_v<P> && std::is_integral_v<std::remove_pointer_t<P>>) {
              *target = static_cast<std::remove_pointer_t<P>>(*number);
            }
          },
          slot);
      return true;
    }
    case Takes::Text:
      if (value.kind != TokenKind::String) return invalid_type(at, value.found(), "a string");
      std::get<std::string*>(slot)->assign(value.text);
      return true;
    case Takes::Width: {
      if (value.kind != TokenKind::String) return invalid_type(at, value.found(), "variant identifier");
      auto width = width_named(value.text);
      if (!width) return fail(at, JsonErrorKind::UnknownVariant, unknown_width(value.text));
      *std::get<ExchangeItemWidth*>(slot) = *width;
      return true;
    }
    case Takes::Record:
    case Takes::List:
    case Takes::IdMap:
    case Takes::TextMap: break;
  }
  // A scalar met a slot that needs a container.
  return invalid_type(at, value.found(), expected_text(slot));
}

bool SnapshotBuilder::open(bool object) {
  const Position at = at_consumed();
  // Checked before the push, so at most `kMaxDepth` frames are open. Skipped containers that reach
  // the parser count too.
  if (frames_.size() == json::kMaxDepth) return fail(at, JsonErrorKind::RecursionLimit, "recursion limit exceeded");
  const std::string_view found = object ? "map" : "sequence";

  // Starts out as a skip frame, which stays true if no slot is found below.
  Frame frame;
  frame.object = object;
  if (!frames_.empty() && frames_.back().kind == Frame::Kind::Width) {
    Frame& width = frames_.back();
    if (width.awaiting_null) {
      return invalid_type(
          at, found,
          fmt::format("null for unit variant `{}`", item_width_name(*std::get<ExchangeItemWidth*>(width.target))));
    }
    frames_.push_back(frame);  // a value after a second key, only counted
    return true;
  }
  // Inside a skipped container this yields nothing, so everything nested in it is skipped as well.
  std::optional<Slot> slot = next_slot();
  if (!slot) {
    frames_.push_back(frame);
    return true;
  }
  frame.target = *slot;
  switch (takes(*slot)) {
    // Records take both forms; `object` in the frame decides whether keys or positions select the
    // fields.
    case Takes::Record: frame.kind = Frame::Kind::Record; break;
    case Takes::List:
      if (object) return invalid_type(at, found, "a sequence");
      frame.kind = Frame::Kind::List;
      break;
    case Takes::IdMap:
    case Takes::TextMap:
      if (!object) return invalid_type(at, found, "a map");
      frame.kind = Frame::Kind::Map;
      break;
    case Takes::Width:
      // The array form does not exist for a width; its string form comes through `store` instead.
      if (!object) return invalid_type(at, found, "variant identifier");
      frame.kind = Frame::Kind::Width;
      break;
    case Takes::Integer:
    case Takes::Text: return invalid_type(at, found, expected_text(*slot));
  }
  frames_.push_back(frame);
  return true;
}

bool SnapshotBuilder::key(nlohmann::json::string_t& name) {
  const Position at = at_consumed();
  Frame& frame = frames_.back();
  switch (frame.kind) {
    case Frame::Kind::Record: {
      const RecordShape& shape = *record_shape(frame.target);
      std::size_t index = 0;
      while (index < shape.fields.size() && shape.fields[index].name != name) ++index;
      if (index == shape.fields.size()) {
        frame.pending.reset();
        // The empty `pending` makes the builder ignore the value, and this call lets the feed
        // shorten it. Unknown keys are not remembered, so repeating one is no error.
        feed_.skip_next_value(frames_.size());
        return true;
      }
      // One bit per field, which limits a record to 32 fields. In a destination, `tile` sets bit 0
      // and `address` bit 1, giving 3; a second `tile` finds bit 0 set and fails.
      if ((frame.seen >> index) & 1U) {
        return fail(at, JsonErrorKind::DuplicateField, fmt::format("duplicate field `{}`", name));
      }
      frame.seen |= 1U << index;
      frame.pending = shape.field(frame.target, index);
      return true;
    }
    case Frame::Kind::Map:
      // A repeated key starts its value afresh: the later one wins.
      if (auto* groups = std::get_if<Groups*>(&frame.target)) {
        // Map nodes stay where they are when others are added, so the address remains valid while
        // the value is filled in.
        frame.pending = &((**groups)[name] = ExchangeTrafficSummary{});
        return true;
      }
      // Keys of the maps by phase are numbers written as strings; the limit passed is that of the
      // 32-bit phase they are cast to.
      if (auto id = json::parse_id_key(name, std::numeric_limits<std::uint32_t>::max())) {
        auto phase = static_cast<std::uint32_t>(*id);
        if (auto* labels = std::get_if<std::map<std::uint32_t, std::string>*>(&frame.target)) {
          frame.pending = &((**labels)[phase] = std::string());
        } else {
          frame.pending = &((*std::get<std::map<std::uint32_t, Groups>*>(frame.target))[phase] = Groups());
        }
        return true;
      }
      return fail(at, JsonErrorKind::InvalidValue, "invalid value: expected key to be a number in quotes");
    case Frame::Kind::Width:
      // The first key selects the width and is written at once. Later keys leave the target alone
      // and need not even name a variant, since the object fails at its close anyway.
      if (++frame.count == 1) {
        auto width = width_named(name);
        if (!width) return fail(at, JsonErrorKind::UnknownVariant, unknown_width(name));
        *std::get<ExchangeItemWidth*>(frame.target) = *width;
        frame.awaiting_null = true;
      } else {
        // Only the first surplus key is remembered, while the count goes on: {"Word32": null, "a":
        // 1, "b": 2} reports length 3 at the key "a".
        if (!frame.extra_key_at) frame.extra_key_at = at;
        feed_.skip_next_value(frames_.size());
      }
      return true;
    // A list refuses objects in `open`, so keys arriving here belong to skipped objects and are
    // ignored.
    case Frame::Kind::List:
    case Frame::Kind::Skip: break;
  }
  return true;
}

bool SnapshotBuilder::close() {
  const Position at = at_consumed();
  // Popped before the checks and `element_done`, which must see the parent as the top frame.
  Frame frame = std::move(frames_.back());
  frames_.pop_back();
  switch (frame.kind) {
    case Frame::Kind::Record:
      if (!close_record(frame, at)) return false;
      break;
    case Frame::Kind::Width:
      if (!close_width(frame, at)) return false;
      break;
    case Frame::Kind::List:
    case Frame::Kind::Map:
    case Frame::Kind::Skip: break;
  }
  element_done();
  return true;
}

bool SnapshotBuilder::close_record(const Frame& frame, Position at) {
  const RecordShape& shape = *record_shape(frame.target);
  const std::size_t fields = shape.fields.size();
  if (frame.object) {
    // Goes in declaration order, so of several missing fields the first declared is named. For
    // {"tile": 3} only bit 0 is set, and `address` is reported.
    for (std::size_t i = 0; i < fields; ++i) {
      if (!((frame.seen >> i) & 1U) && shape.fields[i].presence == json::Presence::Required) {
        return fail(at, JsonErrorKind::MissingField, fmt::format("missing field `{}`", shape.fields[i].name));
      }
    }
    return true;
  }
  if (frame.count > fields) {
    return fail(at, JsonErrorKind::InvalidLength,
                fmt::format("invalid length {}, expected fewer elements in array", frame.count));
  }
  // Only the tail can be missing. A snapshot [1, 4, []] lacks indexes 3 and 4, which may be
  // omitted, and passes; [1, 4] also lacks `phases` and fails with length 2, expected 5 elements.
  for (std::size_t i = frame.count; i < fields; ++i) {
    if (shape.fields[i].presence != json::Presence::MayOmit) {
      return fail(at, JsonErrorKind::InvalidLength,
                  fmt::format("invalid length {}, expected {} with {} element{}", frame.count, shape.name, fields,
                              fields == 1 ? "" : "s"));
    }
  }
  return true;
}

bool SnapshotBuilder::close_width(const Frame& frame, Position at) {
  if (frame.count == 0) {
    return fail(at, JsonErrorKind::InvalidLength, "invalid length 0, expected map with a single key");
  }
  if (frame.extra_key_at) {
    // Reported only now because the message needs the total number of keys, but placed at the
    // second key rather than at the closing brace.
    return fail(*frame.extra_key_at, JsonErrorKind::InvalidLength,
                fmt::format("invalid length {}, expected map with a single key", frame.count));
  }
  return true;
}

// Exactly the four bytes JSON allows between tokens; `std::isspace` would also accept vertical tab
// and form feed.
bool is_json_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::string SnapshotReadError::message() const {
  // The value holds one of two errors, and each words its own message.
  if (const auto* io = std::get_if<SnapshotIoError>(&value)) return io->message();
  return std::get<JsonError>(value).message();
}

std::expected<ExchangeScheduleSnapshot, SnapshotReadError> read_snapshot(SnapshotSource source) {
  ByteStream stream(source);
  SnapshotFeed feed(stream);
  SnapshotBuilder builder(stream, feed);
  // Not strict: what follows the document is checked below, to report it as
  // trailing characters at the first offending byte.
  bool ok = nlohmann::json::sax_parse(FeedIterator(&feed), FeedIterator(), &builder,
                                      nlohmann::json::input_format_t::json, /*strict=*/false,
                                      /*ignore_comments=*/false);
  auto failed = [&](JsonError error) -> std::unexpected<SnapshotReadError> {
    // A failing source looks like the end of the input to the parser, which then reports a
    // truncated document. The read error is the real cause and replaces it.
    if (stream.io_error()) return std::unexpected(SnapshotReadError{std::move(*stream.io_error())});
    return std::unexpected(SnapshotReadError{std::move(error)});
  };
  if (builder.error) return failed(std::move(*builder.error));
  // A fallback: the builder's handlers record an error before they return false, so this serves a
  // failure that reached none of them.
  if (!ok) return failed(JsonError{JsonErrorKind::Syntax, "syntax error", stream.here().line, stream.here().column});

  // The document is an object or an array, so the parser read nothing past
  // its closing bracket, nor did the feed.
  ZUR_ASSERT(!feed.holds_bytes(), "nothing is read past a whole document");
  // Reads the stream directly, past the feed, which is why the feed must hold nothing: bytes left
  // there would escape this check.
  while (!stream.at_end()) {
    char c = stream.peek();
    stream.advance();
    // Tested after advancing, so the position includes the offending byte: with the document
    // closing at column 40 and " x" behind it, column 42 is reported.
    if (!is_json_whitespace(c)) {
      return failed(JsonError{JsonErrorKind::TrailingCharacters, "trailing characters", stream.here().line,
                              stream.here().column});
    }
  }
  // The loop also ends when the source fails, so a complete document followed by a failed read is
  // still an error.
  if (stream.io_error()) return std::unexpected(SnapshotReadError{std::move(*stream.io_error())});
  return std::move(builder.snapshot);
}

}  // namespace zur_codegen::exchange
