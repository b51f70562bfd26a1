// Reads an exchange-schedule snapshot from any JSON text of its shape,
// streaming through an 8,192-byte buffer: the records are built straight from
// the parser's events, never from a document tree or the whole text. Errors
// are worded by the JSON layer and carry its line and column.
#pragma once

#include <expected>
#include <string>
#include <variant>

#include "zur-codegen/exchange/exchange_schedule_snapshot.hpp"
#include "zur-codegen/exchange/snapshot_io.hpp"
#include "zur-common/json/json_error.hpp"

namespace zur_codegen::exchange {

struct SnapshotReadError {
  // The source's own failure, or what the document got wrong and where.
  std::variant<SnapshotIoError, zur_common::json::JsonError> value;

  // The source's text unchanged, or the JSON message with its position.
  std::string message() const;
};

// Parses exactly one document from `source`; nothing partial is returned.
// `schema_version` is read but not checked: that is the caller's call.
std::expected<ExchangeScheduleSnapshot, SnapshotReadError> read_snapshot(SnapshotSource source);

}  // namespace zur_codegen::exchange
