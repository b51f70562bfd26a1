// The plan words of one tile's phase schedule together with the checkpoints
// the encoder left after every sender message and event group, from which a
// later encoding of a changed schedule resumes instead of starting over.
// Immutable once built; a resumed encoding shares the chunks of its prefix.
#pragma once

#include <cstdint>
#include <memory>

#include "zur-exchange/chunked/chunked.hpp"

namespace zur_exchange::encoding {

struct Checkpoint {
  // 1 when the group just encoded was a SENDPICP pair.
  std::uint32_t paired = 0;
  // The interval end that sized that pair; meaningful only when paired.
  std::uint32_t limit = 0;
  // Sender rows fully encoded.
  std::uint64_t sender_index = 0;
  // Receive events consumed.
  std::uint64_t event_index = 0;
  // Plan words emitted.
  std::uint64_t word_count = 0;
  // Row cycle reached.
  std::uint32_t cycle = 0;

  friend bool operator==(const Checkpoint&, const Checkpoint&) = default;
};

struct EncodedSchedule {
  chunked::Chunked<Checkpoint> checkpoints;
  chunked::Chunked<std::uint32_t> words;
};

// An earlier encoding of a schedule and how many of its leading sender rows
// and receive events are unchanged since.
struct EncodingBase {
  std::shared_ptr<const EncodedSchedule> schedule;
  std::uint64_t sender_rows = 0;
  std::uint64_t receive_events = 0;
};

}  // namespace zur_exchange::encoding
