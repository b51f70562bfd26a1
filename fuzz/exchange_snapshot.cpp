// Fuzz target of the exchange-schedule snapshot reader: the text streamed in
// through the reader's buffer as a replay reads a snapshot file, then every
// phase's transfers checked and made schedulable again, which is what a
// replay does with them next.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "fuzz/fuzz_support.hpp"
#include "zur-codegen/exchange/pending_from_problem.hpp"
#include "zur-codegen/exchange/snapshot_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zur_codegen::exchange;
  std::size_t offset = 0;
  auto source = [&](std::span<char> buffer) -> std::expected<std::size_t, SnapshotIoError> {
    std::size_t n = std::min(buffer.size(), size - offset);
    if (n > 0) std::memcpy(buffer.data(), data + offset, n);
    offset += n;
    return n;
  };
  auto snapshot = read_snapshot(source);
  if (!snapshot) {
    zur_fuzz::check(!snapshot.error().message().empty(), "an error without a message");
    return 0;
  }
  if (snapshot->schema_version != kExchangeScheduleSchemaVersion) return 0;
  for (const auto& problem : snapshot->phases) {
    auto pending = pending_from_problem(problem, snapshot->tile_count);
    if (!pending) zur_fuzz::check(!pending.error().message().empty(), "an error without a message");
  }
  return 0;
}
