// The working state of one mid-program analysis: the executed steps, the
// storage sets and their per-tile bytes, which storage is live, and the
// running totals. `analyze_storage` drives it value by value and step by step,
// reporting to an observer between the calls; every call that returns false
// ends the analysis with no result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "zur-codegen/estimate/memory/memory_usage.hpp"
#include "zur-codegen/estimate/mid/program_estimate.hpp"
#include "zur-codegen/estimate/mid/storage_sets.hpp"
#include "zur-codegen/mid/mid_program.hpp"

namespace zur_codegen::estimate::mid {

// One operation as executed: inside repeats it runs as often as the counts multiply.
struct ExecutedStep {
  const zur_codegen::mid::MidOperation* operation = nullptr;
  std::uint64_t execution_count = 0;
};

// Body steps come before the step of their repeat; nested counts multiply (saturating).
std::vector<ExecutedStep> flatten(std::span<const zur_codegen::mid::MidOperation> operations);

// What the value pass found for one value.
struct ValueRecord {
  std::size_t root = 0;
  std::uint64_t shard_bytes = 0;
  std::uint64_t aligned_bytes = 0;
  std::uint32_t copies = 1;
  std::uint64_t bytes = 0;
  std::vector<std::uint64_t> tile_shards;
  std::vector<std::uint64_t> tile_bytes;
};

// What one step left behind for an observer.
struct StepRecord {
  memory::MemoryUsage scratch;
  memory::MemoryUsage usage;
  std::vector<memory::MemoryUsage> tile_usage;
};

class StorageAnalysis {
 public:
  StorageAnalysis(const zur_codegen::mid::MidProgram& program, const ValueCopies& copies);

  // The step list, the storage sets and the GEMM operand marks.
  bool prepare();
  std::size_t step_count() const { return steps_.size(); }
  const std::vector<ExecutedStep>& steps() const { return steps_; }

  // Adds value `index` to the per-tile bytes of its storage root; fills
  // `record` when one is given.
  bool add_value(std::size_t index, ValueRecord* record);
  // Last uses, and the program inputs live before the first step.
  void start_steps();
  // Prices and accounts step `index`; fills `record` when one is given.
  bool run_step(std::size_t index, StepRecord* record);
  // Storage last used by step `index` is no longer live from the next step on.
  void release(std::size_t index);

  std::span<const bool> live() const { return {live_.get(), value_count_}; }
  std::span<const memory::MemoryUsage> tile_scratch() const { return tile_scratch_; }
  ProgramEstimate result() const { return estimate_; }

 private:
  const zur_codegen::mid::MidProgram& program_;
  const ValueCopies& copies_;
  std::size_t value_count_;
  std::uint16_t tiles_;
  std::vector<ExecutedStep> steps_;
  StorageSets sets_;
  // Per value index, meaningful at storage roots only.
  std::vector<bool> interleaved_;
  std::vector<std::size_t> last_use_;
  std::vector<std::uint64_t> largest_;
  std::vector<std::vector<std::uint64_t>> tile_bytes_;
  std::unique_ptr<bool[]> live_;
  std::unique_ptr<bool[]> was_live_;
  std::vector<memory::MemoryUsage> usage_;
  std::vector<memory::MemoryUsage> tile_scratch_;
  bool scratch_placed_ = false;
  ProgramEstimate estimate_;
};

}  // namespace zur_codegen::estimate::mid
