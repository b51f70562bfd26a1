// Writes an exchange-schedule snapshot as one compact JSON document (schema
// version 3, fixed key order, no whitespace, no trailing newline), streaming
// through an 8,192-byte buffer: nothing but the buffer is built in memory.
#pragma once

#include <expected>

#include "zur-codegen/exchange/exchange_schedule_snapshot.hpp"
#include "zur-codegen/exchange/snapshot_io.hpp"

namespace zur_codegen::exchange {

// Hands the document to `sink` whenever the buffer fills and once at the end.
// The first failing call ends the writing (the bytes handed over before it
// stay where they went) and is returned.
std::expected<void, SnapshotIoError> write_snapshot(const ExchangeScheduleSnapshot& snapshot, SnapshotSink sink);

}  // namespace zur_codegen::exchange
