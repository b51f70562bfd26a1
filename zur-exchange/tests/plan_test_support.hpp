// Helpers shared by the encoding tests: building schedules and checking the
// words encoded for them with the decoder and validator.
#pragma once

#include <algorithm>
#include <cstdint>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "zur-exchange/chunked/chunked.hpp"
#include "zur-exchange/diagnostic/validate_tile_program.hpp"
#include "zur-exchange/encoding/plan_word.hpp"
#include "zur-exchange/receive_event.hpp"
#include "zur-exchange/scheduled_sender_row.hpp"
#include "zur-exchange/tile_program_schedule.hpp"

namespace plan_test {

using namespace zur_exchange;
using namespace zur_exchange::encoding;

// Inserting at the current size appends, so the order is kept and an empty vector gives an empty
// Chunked.
template <class T>
chunked::Chunked<T> chunked_of(const std::vector<T>& values) {
  chunked::Chunked<T> out;
  for (const T& v : values) out.insert(out.size(), v);
  return out;
}

// The way back: flattens the chunks into one contiguous vector, the form encodes_schedule takes.
inline std::vector<std::uint32_t> words_of(const chunked::Chunked<std::uint32_t>& words) {
  return std::vector<std::uint32_t>(words.begin(), words.end());
}

// A sender row template moving `n` words with send control `control` from operand `operand`.
inline NineWordRow send_template(std::uint32_t n, std::uint32_t control = 1, std::uint32_t operand = 0) {
  // Zero-filled, so the words behind the return stay 0. The sync, the first SEND and the return
  // take three of the nine places and leave six for SENDOFF words, so n may be at most
  // kMaxSendWords + 6 * kMaxSendOffWords.
  NineWordRow row{};
  std::size_t i = 0;
  row[i++] = kPhaseEntrySync;
  const std::uint32_t first = std::min(n, kMaxSendWords);
  // The control fills the low three bits and the operand starts at bit 3, so a control above 7
  // would run into the operand. This word is written whatever n is, so n should be at least 1.
  row[i++] = send_with_words(kSendWord | (operand << 3) | control, first);
  // With n = kMaxSendWords + kMaxSendOffWords + 5 this writes a full SENDOFF and one of 5 words.
  // If the first SEND takes all of n, rest is 0 and nothing is added.
  for (std::uint32_t rest = n - first; rest > 0;) {
    const std::uint32_t w = std::min(rest, kMaxSendOffWords);
    row[i++] = send_off_word(control, w);
    rest -= w;
  }
  row[i] = kReturnWord;
  return row;
}

// One word is sent per cycle, so the row ends at start + n. The template holds no delay; its start
// is kept beside it.
inline ScheduledSenderRow sender(std::uint32_t start, std::uint32_t n, std::uint32_t control = 1,
                                 std::uint32_t operand = 0) {
  return ScheduledSenderRow{send_template(n, control, operand), start, start + n};
}

// The word has no cycle count added, as the time is held in cycle. The value counts four-byte
// words, so 0x100 means byte address 0x400.
inline ReceiveEvent pointer_event(std::uint32_t cycle, std::uint32_t value) {
  return {cycle, kPicControl | value, ReceiveEventKind::Pointer};
}
inline ReceiveEvent source_event(std::uint32_t cycle, std::uint32_t value) {
  return {cycle, kXpicControl | value, ReceiveEventKind::Source};
}
inline ReceiveEvent teardown_event(std::uint32_t cycle) {
  return {cycle, kXpicControl | kXpicTeardownValue, ReceiveEventKind::Teardown};
}

inline TileProgramSchedule schedule_of(const std::vector<ScheduledSenderRow>& rows,
                                       const std::vector<ReceiveEvent>& events, std::uint32_t horizon) {
  TileProgramSchedule s;
  s.sender_rows = chunked_of(rows);
  s.receive_events = chunked_of(events);
  s.horizon = horizon;
  return s;
}

// The words issue exactly the schedule's controls and sends (the validator's
// checks), and the row is well formed: no sync or unknown word, every SENDPICP
// on an even word index, and one return, at the end.
inline testing::AssertionResult encodes_schedule(const TileProgramSchedule& schedule,
                                                 const std::vector<std::uint32_t>& words) {
  // The validator returns the instructions it decoded, so the shape checks below work on them
  // without decoding again.
  auto valid = diagnostic::validate_tile_program(0, schedule, words);
  if (!valid) return testing::AssertionFailure() << valid.error().message();
  const auto& instructions = valid->instructions;
  for (std::size_t i = 0; i < instructions.size(); ++i) {
    const auto& op = instructions[i].operation;
    if (std::holds_alternative<diagnostic::SyncOperation>(op)) {
      return testing::AssertionFailure() << "sync at word " << instructions[i].word_index;
    }
    // Comparing the two conditions catches both a return before the end and a last instruction
    // that is not a return.
    if (std::holds_alternative<diagnostic::ReturnOperation>(op) != (i + 1 == instructions.size())) {
      return testing::AssertionFailure() << "return misplaced at word " << instructions[i].word_index;
    }
    const auto* send = std::get_if<diagnostic::SendOperation>(&op);
    // The parity has to come from word_index: earlier SENDPICPs take two words each, so the loop
    // index falls behind the word position.
    if (send != nullptr && send->encoding == diagnostic::SendEncoding::PicPair &&
        instructions[i].word_index % 2 != 0) {
      return testing::AssertionFailure() << "SENDPICP at odd word " << instructions[i].word_index;
    }
  }
  // An empty row passes the loop untouched, so its missing return has to be caught here.
  if (instructions.empty()) return testing::AssertionFailure() << "empty row";
  return testing::AssertionSuccess();
}

inline testing::AssertionResult encodes_schedule(const std::vector<ScheduledSenderRow>& rows,
                                                 const std::vector<ReceiveEvent>& events, std::uint32_t horizon,
                                                 const std::vector<std::uint32_t>& words) {
  return encodes_schedule(schedule_of(rows, events, horizon), words);
}

}  // namespace plan_test
