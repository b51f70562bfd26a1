/*
 * Builds one tile's program in run order, with every helper appending to one shared Emission. The
 * completion routine is looked up before anything is encoded; then come the weights phases, the
 * optional invocation loop around inputs, steps and outputs, and the final jump. The first failing
 * lookup or encoding ends the emission with its error, so no partial program is returned.
 * finish_emission must run last, because it places the patch lists behind the jump, where
 * execution does not run into them.
 */
#include "zur-codegen/emit/emit.hpp"

#include <algorithm>
#include <variant>

#include "zur-codegen/emit/cycle_sample.hpp"
#include "zur-codegen/emit/emission.hpp"
#include "zur-codegen/emit/finish_emission.hpp"
#include "zur-codegen/emit/host_phases.hpp"
#include "zur-codegen/emit/instruction_words.hpp"
#include "zur-codegen/emit/step_code.hpp"
#include "zur-codegen/emit/validate_steps.hpp"

namespace zur_codegen::emit {
namespace {

// Searches nested repeats too, since the barrier is needed even when the sole active exchange sits
// deep inside a repeat body.
bool is_active_exchange(const tile::TileStep& step) {
  if (const auto* exchange = std::get_if<tile::ExchangeStep>(&step.value)) return exchange->active;
  if (const auto* repeat = std::get_if<tile::RepeatStep>(&step.value)) {
    return std::ranges::any_of(repeat->body, is_active_exchange);
  }
  return false;
}

// The invocation countdown lives in frame slot 0 of an 8-byte frame.
constexpr std::uint32_t kInvocationFrameBytes = 8;

}  // namespace

std::expected<GeneratedProgram, CodegenError> emit(const tile::TileProgram& program, const SymbolTable& symbols,
                                                   const host::HostProgram& host, const EmitOptions& options) {
  if (options.invocations == 0) return std::unexpected(CodegenError::invalid("invocation count must be nonzero"));
  if (auto valid = validate_steps(program.steps); !valid) return std::unexpected(valid.error());
  const auto complete = routine_address(symbols, RuntimeRoutine::Complete);
  if (!complete) return std::unexpected(complete.error());

  Emission emission{symbols, options.code_base, program.tile, std::nullopt, {}, {}, {}, {}};
  if (auto r = emit_host_phases(emission, host.weights); !r) return std::unexpected(r.error());

  // A single invocation needs neither frame nor counter, so the body is emitted as straight code.
  const bool looped = options.invocations != 1;
  if (looped) {
    if (auto r = emission.code.push(reserve_frame_word(kInvocationFrameBytes)); !r) return std::unexpected(r.error());
    if (auto r = emission.code.setzi(0, options.invocations); !r) return std::unexpected(r.error());
    if (auto r = emission.code.push(store_slot_word(0)); !r) return std::unexpected(r.error());
  }
  // Taken after the counter is stored, so jumping back here does not reset it.
  const auto loop_start = emission.next_address();
  if (!loop_start) return std::unexpected(loop_start.error());

  if (auto r = emit_host_phases(emission, host.inputs); !r) return std::unexpected(r.error());
  if (options.start_cycle) {
    if (auto r = emit_cycle_sample(emission, *options.start_cycle, std::nullopt); !r) return std::unexpected(r.error());
  }
  // The barrier must be set before emit_steps, because emit_participation asserts it for an active
  // exchange. A program without one does not need the symbol.
  if (std::ranges::any_of(program.steps, is_active_exchange)) {
    const auto barrier = routine_address(symbols, RuntimeRoutine::WorkerBarrier);
    if (!barrier) return std::unexpected(barrier.error());
    emission.worker_barrier = *barrier;
  }
  if (auto r = emit_steps(emission, program.steps, StepContext{}); !r) return std::unexpected(r.error());
  if (options.end_cycle) {
    if (auto r = emit_cycle_sample(emission, *options.end_cycle, std::nullopt); !r) return std::unexpected(r.error());
  }
  if (auto r = emit_host_phases(emission, host.outputs); !r) return std::unexpected(r.error());

  if (looped) {
    // Repeat steps release their own frames, so slot 0 is the invocation counter again here. This
    // frame is released only once the loop has ended.
    if (auto r = emission.count_down_and_loop(*loop_start); !r) return std::unexpected(r.error());
    if (auto r = emission.code.push(release_frame_word(kInvocationFrameBytes)); !r) return std::unexpected(r.error());
  }
  if (auto r = emission.code.jump(*complete); !r) return std::unexpected(r.error());
  return finish_emission(emission);
}

}  // namespace zur_codegen::emit
