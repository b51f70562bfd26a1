// Turns one tile's phase schedule (sender messages and receive events) into
// the plan words of its exchange row, resuming from a checkpoint of an
// earlier encoding when only the schedule's tail has changed. A pure function
// of its arguments: a resumed encoding yields the same words as a fresh one.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "zur-exchange/chunked/chunked.hpp"
#include "zur-exchange/encoding/encoded_schedule.hpp"
#include "zur-exchange/exchange_error.hpp"
#include "zur-exchange/receive_event.hpp"
#include "zur-exchange/scheduled_sender_row.hpp"

namespace zur_exchange::encoding {

// Sender rows ascend by start and never overlap; events ascend by cycle.
// The row returns at exactly `horizon`.
std::expected<EncodedSchedule, ExchangeError> build_scheduled_program(
    const chunked::Chunked<ScheduledSenderRow>& sender_rows, const chunked::Chunked<ReceiveEvent>& events,
    std::uint32_t horizon, const std::optional<EncodingBase>& base);

// Fails "incompatible simultaneous receive controls" unless every group of
// events sharing a cycle is a single event or one `Pointer` with one
// `Source` or `Teardown`.
std::expected<void, ExchangeError> check_simultaneous_events(std::span<const ReceiveEvent> events);

}  // namespace zur_exchange::encoding
