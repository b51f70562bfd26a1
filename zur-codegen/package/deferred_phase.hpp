// A named build phase whose work runs at one point and whose end is reported
// at another: work run on the pool beside other phases is reported where the
// build's sequential order of phases puts it, so the phase events come in
// one order whatever ran beside what. The work's own events nest under the
// phase span exactly as under `build_phase`; the reported "package build
// phase finished" carries the milliseconds the work itself took, not the
// time until the report, so phases that overlapped add up to more than the
// wall time they span.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "zur-common/log.hpp"

namespace zur_codegen::package {

// How a phase whose work has ended went: its whole elapsed milliseconds and
// whether it succeeded.
struct PhaseOutcome {
  std::uint64_t elapsed_ms = 0;
  bool success = false;
};

namespace detail {

// The span and start time of phase work that reports nothing itself.
class UnreportedPhaseScope {
 public:
  explicit UnreportedPhaseScope(std::string_view phase);
  // Hands the heap's free pages back, as a reported phase does, and measures.
  PhaseOutcome finish(bool success);

 private:
  std::string phase_;
  zur_common::log::ScopedSpan span_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace detail

// Runs `work` (returning a `std::expected`) inside the phase span on the
// calling thread without reporting its end; the result comes back unchanged.
template <class Work>
std::pair<std::invoke_result_t<Work>, PhaseOutcome> run_unreported_phase(std::string_view phase, Work&& work) {
  detail::UnreportedPhaseScope scope(phase);
  std::invoke_result_t<Work> result = std::forward<Work>(work)();
  const PhaseOutcome outcome = scope.finish(result.has_value());
  return {std::move(result), outcome};
}

// Logs the phase's "package build phase finished" inside its phase span,
// nested in the calling thread's current spans, as `build_phase` logs it.
void report_phase(std::string_view phase, PhaseOutcome outcome);

}  // namespace zur_codegen::package
