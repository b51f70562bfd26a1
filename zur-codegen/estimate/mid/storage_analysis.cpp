/*
 * Walks a program's operations in execution order, adding up cycles and following how many bytes
 * each tile holds, to find the memory peaks. The steps and storage sets come first, then the
 * values, whose per-tile bytes are gathered at the root of their set, and only then the steps.
 * From there each step is run and then released: running it charges storage that became live and
 * takes off storage that died since the step before. The per-tile bytes must not change once steps
 * run, because the amount taken off has to equal the amount charged.
 */
#include "zur-codegen/estimate/mid/storage_analysis.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include "zur-codegen/estimate/mid/operation_cost.hpp"
#include "zur-common/checked.hpp"

namespace zur_codegen::estimate::mid {

namespace {

namespace layout = zur_codegen::mid::layout;
using zur_codegen::mid::MidOperation;
using zur_codegen::mid::MidRepeat;
using zur_codegen::mid::MidValueId;
using zur_common::saturating_add;
using zur_common::saturating_mul;
using u64 = std::uint64_t;

// Steps point at the operations in place, so the program must outlive the list. A repeat of 3
// inside a repeat of 4 gives the inner body steps a count of 12, the inner repeat's own step 4 and
// the outer one's 1.
void flatten_into(std::span<const MidOperation> operations, u64 count, std::vector<ExecutedStep>& steps) {
  for (const MidOperation& operation : operations) {
    if (const auto* repeat = std::get_if<MidRepeat>(&operation.kind.value)) {
      flatten_into(repeat->body.operations, saturating_mul<u64>(count, repeat->count), steps);
    }
    steps.push_back(ExecutedStep{&operation, count});
  }
}

bool is_zero(const memory::MemoryUsage& usage) { return usage.standard == 0 && usage.interleaved == 0; }

}  // namespace

std::vector<ExecutedStep> flatten(std::span<const MidOperation> operations) {
  std::vector<ExecutedStep> steps;
  flatten_into(operations, 1, steps);
  return steps;
}

// Both arguments are kept by reference and must outlive the analysis.
StorageAnalysis::StorageAnalysis(const zur_codegen::mid::MidProgram& program, const ValueCopies& copies)
    : program_(program), copies_(copies), value_count_(program.values.size()), tiles_(program.tile_count) {}

bool StorageAnalysis::prepare() {
  steps_ = flatten(program_.operations);
  // Building the sets also checks the input and result ids of the steps, which the later passes
  // use as indices without a test of their own.
  auto sets = StorageSets::build(program_, steps_);
  if (!sets) return false;
  sets_ = std::move(*sets);
  interleaved_.assign(value_count_, false);
  largest_.assign(value_count_, 0);
  // An empty vector marks a root that no value has reached yet; add_value sizes it on first use.
  tile_bytes_.assign(value_count_, {});
  return true;
}

bool StorageAnalysis::add_value(std::size_t index, ValueRecord* record) {
  const zur_codegen::mid::MidValue& value = program_.values[index];
  const std::size_t root = sets_.root(index);
  const std::uint32_t copies = copies_of(copies_, index);
  const layout::TensorType& type = value.tensor_type;
  const auto resolved = type.format.layout.resolve(type.shape);
  if (!resolved) return false;
  const std::uint16_t layout_tiles = type.format.layout.tiling.tile_count;
  // With no more shards than tiles, the modulo below gives each shard a tile of its own. Otherwise
  // two shards could meet on one tile and the maximum would count only the larger.
  if (layout_tiles > tiles_) return false;
  const bool interleaved = type.format.layout.memory_class == layout::MemoryClass::Zur21Interleaved;

  std::vector<u64>& root_bytes = tile_bytes_[root];
  if (root_bytes.empty()) root_bytes.assign(tiles_, 0);
  if (record != nullptr) {
    record->root = root;
    record->shard_bytes = 0;
    record->aligned_bytes = 0;
    record->copies = copies;
    record->bytes = 0;
    record->tile_shards.assign(tiles_, 0);
    record->tile_bytes.assign(tiles_, 0);
  }
  const u64 element_size = type.format.precision.element_size();
  // Shards mostly share one size: the figures of the previous one are reused
  // (no shard is empty, so the first is always priced).
  u64 previous_raw = 0;
  u64 aligned = 0;
  u64 counted = 0;
  for (std::uint32_t j = 0; j < layout_tiles; ++j) {
    const auto raw = zur_common::checked_mul(resolved->tile_elements(static_cast<std::uint16_t>(j)), element_size);
    if (!raw) return false;
    // A tile without elements holds nothing, while padding could still charge it a GEMM tail and a
    // whole bank. Skipping zero also keeps the initial previous_raw from ever matching.
    if (*raw == 0) continue;
    // Placement wraps round: on 8 tiles with offset 6, shard 3 lands on tile 1.
    const std::size_t tile = (j + value.tile_offset) % tiles_;
    if (*raw != previous_raw) {
      const auto padded = sets_.padded_bytes(root, *raw, interleaved);
      if (!padded) return false;
      const auto total = zur_common::checked_mul<u64>(*padded, copies);
      if (!total) return false;
      previous_raw = *raw;
      aligned = *padded;
      counted = *total;
    }
    // Values of one set occupy the same bytes, so a tile is charged for the largest, not the sum:
    // shards of 100 and 160 bytes count as 160.
    root_bytes[tile] = std::max(root_bytes[tile], counted);
    largest_[root] = std::max(largest_[root], counted);
    if (record != nullptr) {
      record->shard_bytes = std::max(record->shard_bytes, *raw);
      record->aligned_bytes = std::max(record->aligned_bytes, aligned);
      record->bytes = std::max(record->bytes, counted);
      record->tile_shards[tile] = *raw;
      record->tile_bytes[tile] = counted;
    }
  }
  interleaved_[root] = interleaved;
  return true;
}

void StorageAnalysis::start_steps() {
  last_use_ = sets_.last_uses(program_, steps_, copies_);
  // Plain arrays, because live() hands out a span of bool and std::vector<bool> has no contiguous
  // bools to point at. Both start all false, so the inputs marked below are charged by the first
  // run_step.
  live_ = std::make_unique<bool[]>(value_count_);
  was_live_ = std::make_unique<bool[]>(value_count_);
  for (const auto& input : program_.inputs) live_[sets_.root(input.value.index)] = true;
  usage_.assign(tiles_, memory::MemoryUsage{});
  tile_scratch_.assign(tiles_, memory::MemoryUsage{});
}

bool StorageAnalysis::run_step(std::size_t index, StepRecord* record) {
  const ExecutedStep& step = steps_[index];
  const MidOperation& operation = *step.operation;
  // Operands are marked as well as results, so storage that no earlier step produced is charged
  // from its first reader on.
  for (MidValueId id : operation.inputs) live_[sets_.root(id.index)] = true;
  for (MidValueId id : operation.results) live_[sets_.root(id.index)] = true;

  const auto cost = operation_cost(operation, program_.values);
  if (!cost) return false;
  estimate_.estimated_cycles =
      saturating_add(estimate_.estimated_cycles, saturating_mul(cost->cycles, step.execution_count));
  estimate_.estimated_exchange_cycles =
      saturating_add(estimate_.estimated_exchange_cycles, saturating_mul(cost->exchange_cycles, step.execution_count));
  memory::MemoryPeaks& peaks = estimate_.peak_memory;
  // Rows are added once per step, whatever its execution count: a step run 12 times adds its
  // cycles twelvefold but its rows once.
  peaks.exchange_rows = saturating_add(peaks.exchange_rows, cost->exchange_rows);

  u64 allocation = cost->scratch.standard;
  for (std::size_t root : sets_.roots()) {
    if (live_[root] && !interleaved_[root]) allocation = std::max(allocation, largest_[root]);
  }

  // Only roots whose state changed since the last step touch the tiles, which covers both what
  // release dropped and what this step brought to life.
  for (std::size_t root : sets_.roots()) {
    if (live_[root] == was_live_[root]) continue;
    const std::vector<u64>& bytes = tile_bytes_[root];
    for (std::size_t tile = 0; tile < bytes.size(); ++tile) {
      u64& field = interleaved_[root] ? usage_[tile].interleaved : usage_[tile].standard;
      if (live_[root]) {
        field = saturating_add(field, bytes[tile]);
      } else {
        // Taking off more than the tile holds would wrap the unsigned field to a huge figure, so
        // the analysis ends instead.
        if (field < bytes[tile]) return false;
        field -= bytes[tile];
      }
    }
    was_live_[root] = live_[root];
  }

  // Scratch belongs to one step only; the flag spares the fill when the previous step placed none.
  if (scratch_placed_) {
    std::fill(tile_scratch_.begin(), tile_scratch_.end(), memory::MemoryUsage{});
    scratch_placed_ = false;
  }
  if (!is_zero(cost->scratch)) {
    if (operation.results.empty()) return false;
    const auto& result = program_.values[operation.results[0].index];
    const auto resolved = result.tensor_type.format.layout.resolve(result.tensor_type.shape);
    if (!resolved) return false;
    const u64 largest = resolved->maximum_tile_elements();
    // A result without elements on any tile gives no tile a share of the
    // scratch; the allocation figure above still records it.
    if (largest != 0) {
      // Scratch is shared out by the first result's elements, rounded up, the fullest tile getting
      // all of it: with 1000 bytes and a largest shard of 64 elements, a tile holding 16 gets 250.
      for (std::uint32_t i = 0; i < resolved->tile_count; ++i) {
        const u64 elements = resolved->tile_elements(static_cast<std::uint16_t>(i));
        const auto standard = zur_common::checked_mul(cost->scratch.standard, elements);
        const auto interleaved = zur_common::checked_mul(cost->scratch.interleaved, elements);
        if (!standard || !interleaved) return false;
        const std::size_t tile = (i + result.tile_offset) % tiles_;
        tile_scratch_[tile] = {zur_common::div_ceil(*standard, largest), zur_common::div_ceil(*interleaved, largest)};
      }
      scratch_placed_ = true;
    }
  }

  if (record != nullptr) {
    record->scratch = cost->scratch;
    record->usage = {};
    record->tile_usage.resize(tiles_);
  }
  u64 busiest_total = 0;
  for (std::size_t tile = 0; tile < tiles_; ++tile) {
    const memory::MemoryUsage usage{saturating_add(usage_[tile].standard, tile_scratch_[tile].standard),
                                    saturating_add(usage_[tile].interleaved, tile_scratch_[tile].interleaved)};
    const u64 total = saturating_add(usage.standard, usage.interleaved);
    // The three peaks are taken separately and may come from different tiles or steps, so the
    // first two can add up to more than the total.
    peaks.standard = std::max(peaks.standard, usage.standard);
    peaks.interleaved = std::max(peaks.interleaved, usage.interleaved);
    peaks.total = std::max(peaks.total, total);
    if (record != nullptr) {
      record->tile_usage[tile] = usage;
      // On equal totals the higher tile wins, and a step that uses no memory still passes the
      // test.
      if (total >= busiest_total) {
        busiest_total = total;
        record->usage = usage;
      }
    }
  }
  peaks.maximum_standard_allocation = std::max(peaks.maximum_standard_allocation, allocation);
  return true;
}

// Must follow run_step for the same index, which still needs the operands charged. Only the live
// flag changes here; the bytes leave the tiles in the next run_step.
void StorageAnalysis::release(std::size_t index) {
  for (std::size_t root : sets_.roots()) {
    if (last_use_[root] <= index) live_[root] = false;
  }
}

}  // namespace zur_codegen::estimate::mid
