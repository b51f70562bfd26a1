/*
 * Walks a snapshot held in memory and emits it as JSON through nested helpers, each of which
 * writes one complete value at the spot its caller has opened. The text collects in a single
 * string that is emptied into the sink once it reaches the limit. The helpers cannot see a sink
 * failure: the first one is kept aside and comes out of finish(), so that call must end the walk,
 * both to flush the last text and to learn whether the writing worked.
 */
#include "zur-codegen/exchange/snapshot_writer.hpp"

#include <optional>
#include <string>

#include "zur-common/json/writer.hpp"

namespace zur_codegen::exchange {
namespace {

namespace json = zur_common::json;

// A JSON writer whose text goes to the sink in buffer-sized pieces. After a
// failed call the rest of the document is dropped, never handed over.
class BufferedWriter {
 public:
  explicit BufferedWriter(SnapshotSink sink) : sink_(sink) { buffer_.reserve(kSnapshotBufferBytes); }

  json::Writer& json() { return writer_; }

  // Called after each value: passes the buffer on once it is full.
  void written() {
    // The check follows a value, so the text may overshoot the limit: at 8,190 bytes, a further 5
    // bytes make 8,195, and all of them go out in one call.
    if (buffer_.size() >= kSnapshotBufferBytes) hand_over();
  }

  std::expected<void, SnapshotIoError> finish() {
    hand_over();
    // Moves the error out, so finish() is meant to be called once.
    if (error_) return std::unexpected(std::move(*error_));
    return {};
  }

 private:
  void hand_over() {
    // After a failure the sink is left alone but the buffer is still cleared, which keeps memory
    // bounded while the walk runs on to its end.
    if (!error_) {
      if (auto done = sink_(buffer_); !done) error_ = std::move(done.error());
    }
    buffer_.clear();
  }

  SnapshotSink sink_;
  std::string buffer_;
  // Writes into buffer_, which therefore has to be declared first: members are initialised in
  // declaration order.
  json::Writer writer_{buffer_};
  std::optional<SnapshotIoError> error_;
};

// Writes only the array, so the key must already be out; an empty list gives []. Checking after
// each number keeps a long list from piling up in the buffer.
void write_numbers(BufferedWriter& out, const auto& numbers) {
  json::Writer& w = out.json();
  w.begin_array();
  for (auto n : numbers) {
    w.unsigned_integer(n);
    out.written();
  }
  w.end_array();
}

void write_transfer(BufferedWriter& out, const ExchangeScheduleTransfer& transfer) {
  json::Writer& w = out.json();
  w.begin_object();
  w.field("source", transfer.source);
  w.key("source_addresses");
  write_numbers(out, transfer.source_addresses);
  w.key("destinations");
  w.begin_array();
  for (const ExchangeScheduleDestination& destination : transfer.destinations) {
    w.begin_object();
    w.field("tile", destination.tile);
    w.field("address", destination.address);
    w.end_object();
    out.written();
  }
  w.end_array();
  w.field("words", transfer.words);
  w.field("width", item_width_name(transfer.width));
  w.end_object();
  out.written();
}

void write_problem(BufferedWriter& out, const ExchangeScheduleProblem& problem) {
  json::Writer& w = out.json();
  w.begin_object();
  w.field("phase", problem.phase);
  w.key("transfers");
  w.begin_array();
  for (const ExchangeScheduleTransfer& transfer : problem.transfers) write_transfer(out, transfer);
  w.end_array();
  w.end_object();
  out.written();
}

void write_summary(BufferedWriter& out, const ExchangeTrafficSummary& summary) {
  json::Writer& w = out.json();
  w.begin_object();
  w.field("logical_transfers", summary.logical_transfers);
  w.field("transmitted_bytes", summary.transmitted_bytes);
  w.field("received_bytes", summary.received_bytes);
  w.key("source_tiles");
  write_numbers(out, summary.source_tiles);
  w.key("destination_tiles");
  write_numbers(out, summary.destination_tiles);
  w.end_object();
  out.written();
}

}  // namespace

std::expected<void, SnapshotIoError> write_snapshot(const ExchangeScheduleSnapshot& snapshot, SnapshotSink sink) {
  BufferedWriter out(sink);
  json::Writer& w = out.json();
  w.begin_object();
  w.field("schema_version", snapshot.schema_version);
  w.field("tile_count", snapshot.tile_count);
  w.key("phases");
  w.begin_array();
  for (const ExchangeScheduleProblem& problem : snapshot.phases) write_problem(out, problem);
  w.end_array();
  // Uncaptured snapshots leave both maps out rather than writing them empty.
  if (!snapshot.phase_labels.empty()) {
    w.key("phase_labels");
    w.begin_object();
    for (const auto& [phase, label] : snapshot.phase_labels) {
      w.id_key(phase);
      w.string(label);
      out.written();
    }
    w.end_object();
  }
  if (!snapshot.phase_traffic.empty()) {
    w.key("phase_traffic");
    w.begin_object();
    for (const auto& [phase, groups] : snapshot.phase_traffic) {
      w.id_key(phase);
      // A phase whose group map is empty still appears, with an empty object.
      w.begin_object();
      for (const auto& [name, summary] : groups) {
        w.key(name);
        write_summary(out, summary);
      }
      w.end_object();
    }
    w.end_object();
  }
  w.end_object();
  return out.finish();
}

}  // namespace zur_codegen::exchange
