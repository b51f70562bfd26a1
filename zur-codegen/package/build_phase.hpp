// Runs one named phase of a package build inside the span
// "zur_codegen.package.phase", so the phase's own events carry its name, and
// reports its end as "package build phase finished" with the phase, its whole
// elapsed milliseconds and whether it succeeded, failed phases included.
// The heap pages the phase left free are handed back to the system first.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "zur-common/log.hpp"

namespace zur_codegen::package {

namespace detail {

// The span and start time of a running phase; `finish` reports its end while
// the span is still current.
class PhaseScope {
 public:
  explicit PhaseScope(std::string_view phase);
  void finish(bool success);

 private:
  std::string phase_;
  zur_common::log::ScopedSpan span_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace detail

// `work` returns a `std::expected`; its result is returned unchanged.
template <class Work>
std::invoke_result_t<Work> build_phase(std::string_view phase, Work&& work) {
  detail::PhaseScope scope(phase);
  std::invoke_result_t<Work> result = std::forward<Work>(work)();
  scope.finish(result.has_value());
  return result;
}

}  // namespace zur_codegen::package
