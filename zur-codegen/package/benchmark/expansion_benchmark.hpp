// One measurement of the compiler's front half on one graph: how long
// baseline planning, tile expansion, the footprint estimate and the per-tile
// projection took, how large their results are, how much memory the process
// held after each stage, how well the expansion cache worked and how often
// operations recur with an identical planning signature. The fields are in
// the order the benchmark file writes them.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "zur-codegen/package/benchmark/process_memory.hpp"
#include "zur-codegen/package/benchmark/selections_in.hpp"

namespace zur_codegen::package::benchmark {

struct ExpansionStatistics {
  // Top-level operations only; those inside repeat bodies are not counted.
  std::uint64_t mid_operations = 0;
  std::uint64_t mid_values = 0;
  double expand_ms = 0;
  double tile_lists_ms = 0;
  double footprint_ms = 0;
  // The per-tile exchange-row figure the candidate screen reports too.
  std::uint64_t estimated_row_bytes = 0;
  std::uint64_t maximum_transfer_chunks_per_tile = 0;
  // Distinct view geometries, memoised copy geometries, byte spans of those copies.
  std::array<std::uint64_t, 3> geometry{};
  double clone_shards_ms = 0;
  double clone_kernel_runs_ms = 0;
  std::uint64_t shards = 0;
  std::uint64_t kernels = 0;
  std::uint64_t local_copies = 0;
  std::uint64_t exchange_phases = 0;
  std::uint64_t logical_transfers = 0;
  // Destination views over all logical transfers.
  std::uint64_t recipients = 0;
  // Logical transfers whose requested order is panels.
  std::uint64_t panel_mappings = 0;

  friend bool operator==(const ExpansionStatistics&, const ExpansionStatistics&) = default;
};

struct ExpansionBenchmark {
  double planning_ms = 0;
  // Per stage name; absent where the figures were unreadable.
  std::map<std::string, std::optional<ProcessMemory>> process_memory;
  ExpansionStatistics baseline;
  // Entries, hits and misses of the expansion cache's copy table and plan table.
  std::array<std::uint64_t, 3> fragment_cache{};
  std::array<std::uint64_t, 3> copy_plan_cache{};
  // Per operation category.
  std::map<std::string, SelectionReuse> selection_reuse;

  friend bool operator==(const ExpansionBenchmark&, const ExpansionBenchmark&) = default;
};

}  // namespace zur_codegen::package::benchmark
