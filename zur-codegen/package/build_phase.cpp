#include "zur-codegen/package/build_phase.hpp"

#include <cstdint>

#include "zur-codegen/package/release_freed_memory.hpp"

namespace zur_codegen::package::detail {

using zur_common::log::field;

PhaseScope::PhaseScope(std::string_view phase)
    : phase_(phase),
      span_("zur_codegen.package.phase", {field("phase", phase_)}),
      start_(std::chrono::steady_clock::now()) {}

void PhaseScope::finish(bool success) {
  // What the phase freed goes back to the system before the next one runs.
  release_freed_memory();
  // Whole milliseconds: the event's readers compare phases, not fractions.
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_);
  const auto elapsed_ms = static_cast<std::uint64_t>(elapsed.count());
  ZUR_LOG(Info, "zur_codegen::package", "package build phase finished", field("phase", phase_),
          field("elapsed_ms", elapsed_ms), field("success", success));
}

}  // namespace zur_codegen::package::detail
