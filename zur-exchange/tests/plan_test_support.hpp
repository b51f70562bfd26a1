// Helpers shared by the encoding tests: building schedules and reading plan
// words back into the controls and sends they issue.
#pragma once

#include <algorithm>
#include <cstdint>
#include <tuple>
#include <vector>

#include "zur-exchange/chunked/chunked.hpp"
#include "zur-exchange/encoding/plan_word.hpp"
#include "zur-exchange/receive_event.hpp"
#include "zur-exchange/scheduled_sender_row.hpp"

namespace plan_test {

using namespace zur_exchange;
using namespace zur_exchange::encoding;

template <class T>
chunked::Chunked<T> chunked_of(const std::vector<T>& values) {
  chunked::Chunked<T> out;
  for (const T& v : values) out.insert(out.size(), v);
  return out;
}

inline std::vector<std::uint32_t> words_of(const chunked::Chunked<std::uint32_t>& words) {
  return std::vector<std::uint32_t>(words.begin(), words.end());
}

// A sender row template moving `n` words with send control `control` from operand `operand`.
inline NineWordRow send_template(std::uint32_t n, std::uint32_t control = 1, std::uint32_t operand = 0) {
  NineWordRow row{};
  std::size_t i = 0;
  row[i++] = kPhaseEntrySync;
  const std::uint32_t first = std::min(n, kMaxSendWords);
  row[i++] = send_with_words(kSendWord | (operand << 3) | control, first);
  for (std::uint32_t rest = n - first; rest > 0;) {
    const std::uint32_t w = std::min(rest, kMaxSendOffWords);
    row[i++] = send_off_word(control, w);
    rest -= w;
  }
  row[i] = kReturnWord;
  return row;
}

inline ScheduledSenderRow sender(std::uint32_t start, std::uint32_t n, std::uint32_t control = 1,
                                 std::uint32_t operand = 0) {
  return ScheduledSenderRow{send_template(n, control, operand), start, start + n};
}

inline ReceiveEvent pointer_event(std::uint32_t cycle, std::uint32_t value) {
  return {cycle, kPicControl | value, ReceiveEventKind::Pointer};
}
inline ReceiveEvent source_event(std::uint32_t cycle, std::uint32_t value) {
  return {cycle, kXpicControl | value, ReceiveEventKind::Source};
}
inline ReceiveEvent teardown_event(std::uint32_t cycle) {
  return {cycle, kXpicControl | kXpicTeardownValue, ReceiveEventKind::Teardown};
}

// What a row issues, read back from its words.
struct Control {
  std::uint32_t cycle;
  bool pic;
  std::uint32_t value;
  friend auto operator<=>(const Control&, const Control&) = default;
};
struct Interval {
  std::uint32_t start;
  std::uint32_t end;
  friend bool operator==(const Interval&, const Interval&) = default;
};
struct Decoded {
  std::vector<Control> controls;  // sorted
  std::vector<Interval> outgoing;
  std::uint64_t horizon = 0;
  // Every word belongs to the plan-word table (no sync, no unknown word), each
  // SENDPICP starts at an even index and the row ends with its only return.
  bool well_formed = true;
};

inline Decoded decode(const std::vector<std::uint32_t>& words) {
  Decoded out;
  std::uint64_t cycle = 0;
  for (std::size_t i = 0; i < words.size();) {
    const std::uint32_t w = words[i];
    const WordKind kind = classify(w);
    const std::uint64_t end = cycle + word_cycles(w);
    switch (kind) {
      case WordKind::Return:
        out.well_formed = out.well_formed && i + 1 == words.size();
        break;
      case WordKind::Delay:
        break;
      case WordKind::XpicControl:
        out.controls.push_back({static_cast<std::uint32_t>(end), false, xpic_value(w)});
        break;
      case WordKind::PicControl:
        out.controls.push_back({static_cast<std::uint32_t>(end), true, pic_value(w)});
        break;
      case WordKind::SendPicPair: {
        if (i % 2 != 0 || i + 1 >= words.size()) out.well_formed = false;
        const std::uint32_t w2 = i + 1 < words.size() ? words[i + 1] : 0;
        const auto at = static_cast<std::uint32_t>(cycle + 1);
        out.controls.push_back({at, false, w2 >> 18});
        out.controls.push_back({at, true, ((w >> 9) & 0x40000) | (w2 & 0x3FFFF)});
        if (send_control(w) != 0) out.outgoing.push_back({static_cast<std::uint32_t>(cycle), static_cast<std::uint32_t>(end)});
        ++i;
        break;
      }
      case WordKind::SendPic: {
        const auto at = static_cast<std::uint32_t>(cycle + 1);
        if ((w & 0x80000) != 0) {
          out.controls.push_back({at, true, w & 0x7FFFF});
        } else {
          out.controls.push_back({at, false, (((w >> 18) & 1) << 13) | (w & 0x1FFF)});
        }
        out.outgoing.push_back({static_cast<std::uint32_t>(cycle), static_cast<std::uint32_t>(end)});
        break;
      }
      case WordKind::Send:
      case WordKind::SendOff:
        out.outgoing.push_back({static_cast<std::uint32_t>(cycle), static_cast<std::uint32_t>(end)});
        break;
      case WordKind::Sync:
      case WordKind::Other:
        out.well_formed = false;
        break;
    }
    cycle = end;
    ++i;
  }
  out.well_formed = out.well_formed && !words.empty() && words.back() == kReturnWord;
  out.horizon = cycle;
  std::sort(out.controls.begin(), out.controls.end());
  return out;
}

inline std::vector<Control> expected_controls(const std::vector<ReceiveEvent>& events) {
  std::vector<Control> out;
  for (const ReceiveEvent& e : events) {
    if (is_pic_kind(e.kind)) {
      out.push_back({e.cycle, true, pic_value(e.word)});
    } else {
      out.push_back({e.cycle, false, xpic_value(e.word)});
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace plan_test
