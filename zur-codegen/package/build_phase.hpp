// Runs one named phase of a package build inside the span
// "zur_codegen.package.phase", so the phase's own events carry its name, and
// reports its end as "package build phase finished" with the phase, its whole
// elapsed milliseconds and whether it succeeded, failed phases included.
// The heap pages the phase left free are handed back to the system first.
#pragma once

#include <string_view>
#include <type_traits>
#include <utility>

#include "zur-codegen/package/deferred_phase.hpp"

namespace zur_codegen::package {

// `work` returns a `std::expected`; its result is returned unchanged.
template <class Work>
std::invoke_result_t<Work> build_phase(std::string_view phase, Work&& work) {
  auto [result, outcome] = run_unreported_phase(phase, std::forward<Work>(work));
  report_phase(phase, outcome);
  return std::move(result);
}

}  // namespace zur_codegen::package
