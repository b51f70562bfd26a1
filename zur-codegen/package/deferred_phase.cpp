/*
 * Splits a phase into timed work and a later report: the scope measures and hands back a
 * PhaseOutcome, and report_phase turns that into the log event under a newly opened span.
 */
#include "zur-codegen/package/deferred_phase.hpp"

#include "zur-common/heap_policy.hpp"

namespace zur_codegen::package {

using zur_common::log::field;

namespace detail {

// span_ reads phase_, so phase_ must stay declared before it.
UnreportedPhaseScope::UnreportedPhaseScope(std::string_view phase)
    : phase_(phase),
      span_("zur_codegen.package.phase", {field("phase", phase_)}),
      start_(std::chrono::steady_clock::now()) {}

PhaseOutcome UnreportedPhaseScope::finish(bool success) {
  // Released before the clock is read, so the time this takes counts towards the phase.
  zur_common::release_freed_memory();
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_);
  return PhaseOutcome{.elapsed_ms = static_cast<std::uint64_t>(elapsed.count()), .success = success};
}

}  // namespace detail

void report_phase(std::string_view phase, PhaseOutcome outcome) {
  const std::string name(phase);
  const zur_common::log::ScopedSpan span("zur_codegen.package.phase", {field("phase", name)});
  ZUR_LOG(Info, "zur_codegen::package", "package build phase finished", field("phase", name),
          field("elapsed_ms", outcome.elapsed_ms), field("success", outcome.success));
}

}  // namespace zur_codegen::package
