/*
 * Serialises a benchmark record through the streaming JSON writer and stores the text in a file.
 * Nested objects and arrays are opened and closed by hand, so each begin needs its matching end on
 * every path. The order of the calls is the order of the keys in the file. The text is completed
 * in memory before the atomic file write starts.
 */
#include "zur-codegen/package/benchmark/expansion_benchmark_json.hpp"

#include <cmath>
#include <cstdint>

#include "zur-common/json/writer.hpp"

namespace zur_codegen::package::benchmark {

namespace {

using zur_common::json::Writer;

// The writer's `number` marks an integral double with ".0"; the benchmark
// file writes 12 ms as 12, which reads back to the same double. Integral
// values beyond the 64-bit range already print in exponent form.
void write_milliseconds(Writer& w, double ms) {
  // The bound is exclusive because 2^63 itself does not fit a signed 64-bit integer, and
  // converting it would be undefined behaviour.
  constexpr double kIntegerRange = 9223372036854775808.0;  // 2^63
  // The finite test sends NaN and infinities to `number`, keeping them away from the cast. 12.0
  // equals its truncation and is written as 12, while 12.5 differs from 12 and takes the other
  // branch.
  if (std::isfinite(ms) && std::trunc(ms) == ms && std::fabs(ms) < kIntegerRange) {
    w.signed_integer(static_cast<std::int64_t>(ms));
  } else {
    w.number(ms);
  }
}

// The counts are written without names, so their position in the array is their only meaning.
void write_counts(Writer& w, const std::array<std::uint64_t, 3>& counts) {
  w.begin_array();
  for (const std::uint64_t count : counts) w.unsigned_integer(count);
  w.end_array();
}

// A new statistic needs a line here as well as a field in the struct, since nothing enumerates the
// fields automatically.
void write_statistics(Writer& w, const ExpansionStatistics& s) {
  w.begin_object();
  w.field("mid_operations", s.mid_operations);
  w.field("mid_values", s.mid_values);
  w.key("expand_ms");
  write_milliseconds(w, s.expand_ms);
  w.key("tile_lists_ms");
  write_milliseconds(w, s.tile_lists_ms);
  w.key("footprint_ms");
  write_milliseconds(w, s.footprint_ms);
  w.field("estimated_row_bytes", s.estimated_row_bytes);
  w.field("maximum_transfer_chunks_per_tile", s.maximum_transfer_chunks_per_tile);
  w.key("geometry");
  write_counts(w, s.geometry);
  w.key("clone_shards_ms");
  write_milliseconds(w, s.clone_shards_ms);
  w.key("clone_kernel_runs_ms");
  write_milliseconds(w, s.clone_kernel_runs_ms);
  w.field("shards", s.shards);
  w.field("kernels", s.kernels);
  w.field("local_copies", s.local_copies);
  w.field("exchange_phases", s.exchange_phases);
  w.field("logical_transfers", s.logical_transfers);
  w.field("recipients", s.recipients);
  w.field("panel_mappings", s.panel_mappings);
  w.end_object();
}

}  // namespace

void write_json(Writer& w, const ExpansionBenchmark& record) {
  w.begin_object();
  w.key("planning_ms");
  write_milliseconds(w, record.planning_ms);
  w.key("process_memory");
  w.begin_object();
  // The map iterates in key order, so stages appear alphabetically, with "after_plan_drop" before
  // "start", and not in the order they ran.
  for (const auto& [stage, memory] : record.process_memory) {
    w.key(stage);
    if (!memory) {
      // An unreadable sample keeps its key with a null value, so a reader can tell it from a stage
      // that was never sampled.
      w.null();
      continue;
    }
    w.begin_object();
    w.field("resident_bytes", memory->resident_bytes);
    w.field("peak_resident_bytes", memory->peak_resident_bytes);
    w.end_object();
  }
  w.end_object();
  w.key("baseline");
  write_statistics(w, record.baseline);
  w.key("fragment_cache");
  write_counts(w, record.fragment_cache);
  w.key("copy_plan_cache");
  write_counts(w, record.copy_plan_cache);
  w.key("selection_reuse");
  w.begin_object();
  for (const auto& [category, reuse] : record.selection_reuse) {
    w.key(category);
    w.begin_object();
    w.field("occurrences", reuse.occurrences);
    w.field("distinct", reuse.distinct);
    w.end_object();
  }
  w.end_object();
  w.end_object();
}

// The writer appends to `text` through a reference, so the string is declared first and outlives
// it.
std::string expansion_benchmark_text(const ExpansionBenchmark& record) {
  std::string text;
  Writer w(text, zur_common::json::Style::Pretty);
  write_json(w, record);
  return text;
}

std::expected<void, zur_common::AtomicWriteError> write_expansion_benchmark(const std::filesystem::path& path,
                                                                            const ExpansionBenchmark& record) {
  return zur_common::write_file_atomically(path, expansion_benchmark_text(record));
}

}  // namespace zur_codegen::package::benchmark
