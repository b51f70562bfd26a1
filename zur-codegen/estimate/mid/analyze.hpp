// Estimates a planned mid-level program: its cycles (an operation inside
// repeats counted as often as it runs), the exchange part of them, and the
// per-tile memory peaks reached while walking its operations in execution
// order with the storage each value occupies. Failure is an empty result,
// never an error: a value whose layout does not resolve or spans more tiles
// than the program, an operation that cannot be priced, or a per-tile byte
// figure beyond 64 bits ends the analysis.
#pragma once

#include <optional>

#include "zur-codegen/estimate/mid/memory_observer.hpp"
#include "zur-codegen/estimate/mid/program_estimate.hpp"
#include "zur-codegen/estimate/mid/storage_analysis.hpp"
#include "zur-codegen/mid/mid_program.hpp"

namespace zur_codegen::estimate::mid {

// The one analysis behind `analyze` and `analyze_observed`. With `kObserve`
// the observer hears every value, then every step; after a failure it hears
// nothing more. A program without steps is all zeros whatever its values
// hold, but an observer still hears each value up to the first one that
// cannot be measured.
template <bool kObserve, MemoryObserver Observer>
std::optional<ProgramEstimate> analyze_storage(const zur_codegen::mid::MidProgram& program, const ValueCopies& copies,
                                               Observer& observer) {
  StorageAnalysis analysis(program, copies);
  if (!analysis.prepare()) return std::nullopt;
  const bool has_steps = analysis.step_count() != 0;
  if (!kObserve && !has_steps) return ProgramEstimate{};

  ValueRecord value;
  for (std::size_t index = 0; index < program.values.size(); ++index) {
    if (!analysis.add_value(index, kObserve ? &value : nullptr)) {
      if (!has_steps) return ProgramEstimate{};
      return std::nullopt;
    }
    if constexpr (kObserve) {
      observer.value(program.values[index], value.root, value.shard_bytes, value.aligned_bytes, value.copies,
                     value.bytes, value.tile_shards, value.tile_bytes);
    }
  }
  if (!has_steps) return ProgramEstimate{};

  analysis.start_steps();
  StepRecord step;
  for (std::size_t index = 0; index < analysis.step_count(); ++index) {
    if (!analysis.run_step(index, kObserve ? &step : nullptr)) return std::nullopt;
    if constexpr (kObserve) {
      const ExecutedStep& executed = analysis.steps()[index];
      observer.step(index, *executed.operation, executed.execution_count, analysis.live(), step.scratch, step.usage,
                    step.tile_usage, analysis.tile_scratch());
    }
    analysis.release(index);
  }
  return analysis.result();
}

std::optional<ProgramEstimate> analyze(const zur_codegen::mid::MidProgram& program, const ValueCopies& copies);

// The same result as `analyze`, reported to `observer` on the way.
template <MemoryObserver Observer>
std::optional<ProgramEstimate> analyze_observed(const zur_codegen::mid::MidProgram& program,
                                                const ValueCopies& copies, Observer& observer) {
  return analyze_storage<true>(program, copies, observer);
}

}  // namespace zur_codegen::estimate::mid
