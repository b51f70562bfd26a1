// The three writers that append one part of a tile's exchange row: a run of
// receive events outside any sender message, one sender message with the
// receive controls it embeds, and plain payload words. They share a cursor
// (the row cycle reached) and fail with a schedule label when the requested
// timing cannot be encoded.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "zur-exchange/chunked/chunked.hpp"
#include "zur-exchange/encoding/encoded_schedule.hpp"
#include "zur-exchange/exchange_error.hpp"
#include "zur-exchange/receive_event.hpp"
#include "zur-exchange/scheduled_sender_row.hpp"

namespace zur_exchange::encoding {

using PlanWords = chunked::Chunked<std::uint32_t>;

// Where the receive-event writer records a checkpoint after each event group.
struct CheckpointSink {
  chunked::Chunked<Checkpoint>* checkpoints = nullptr;  // null: record nothing
  // Sender rows fully encoded at this point of the row.
  std::uint64_t sender_index = 0;
  // Index in the schedule of the slice's first event.
  std::uint64_t first_event = 0;
};

// Counters of the sender message being written.
struct SenderProgress {
  std::uint32_t remaining = 0;  // payload words not yet sent
  std::uint32_t sent = 0;       // payload words already sent
  bool initial_emitted = false;  // the initial SEND is written
};

// Appends delay words advancing the cursor by `cycles`, largest first.
void append_delays(PlanWords& words, std::uint32_t& cursor, std::uint32_t cycles);

// Appends the words of `events` (none inside a sender message) and then
// delays up to `limit`.
std::expected<void, ExchangeError> append_receive_events_record(PlanWords& words, std::uint32_t& cursor,
                                                                std::span<const ReceiveEvent> events,
                                                                std::uint32_t limit, const CheckpointSink& sink);

// Appends delays up to the row's start and its whole payload, embedding the
// receive controls of `events` (those with row.start < cycle <= row.end).
std::expected<void, ExchangeError> append_sender_message(PlanWords& words, std::uint32_t& cursor,
                                                         const ScheduledSenderRow& row,
                                                         std::span<const ReceiveEvent> events);

// Emits `count` payload words as plain sends (the first as the initial SEND
// when it is not written yet). With `paired` the row length is left even so
// that a SENDPICP can follow.
std::expected<void, ExchangeError> emit_sender_words(PlanWords& words, std::uint32_t& cursor,
                                                     std::uint32_t send_template, std::uint32_t control,
                                                     SenderProgress& progress, std::uint32_t count,
                                                     bool paired);

}  // namespace zur_exchange::encoding
