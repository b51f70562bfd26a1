// The byte ends the exchange-schedule snapshot streams through: a sink taking
// the writer's buffered bytes and a source refilling the reader's buffer, each
// failing with an input/output error in its own words, which the snapshot
// format passes on unchanged.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "zur-common/json/function_ref.hpp"

namespace zur_codegen::exchange {

// Both directions go through a buffer of this size.
inline constexpr std::size_t kSnapshotBufferBytes = 8192;

struct SnapshotIoError {
  std::string text;

  std::string message() const { return text; }
  friend bool operator==(const SnapshotIoError&, const SnapshotIoError&) = default;
};

// Takes the next bytes of the document; its last call is the final flush.
using SnapshotSink = zur_common::json::FunctionRef<std::expected<void, SnapshotIoError>(std::string_view bytes)>;
// Fills `buffer` from its start and returns how many bytes it put there; 0
// at the end of the input.
using SnapshotSource =
    zur_common::json::FunctionRef<std::expected<std::size_t, SnapshotIoError>(std::span<char> buffer)>;

}  // namespace zur_codegen::exchange
