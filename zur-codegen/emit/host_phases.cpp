/*
 * Folds neighbouring host phase calls into single runtime calls. emit_host_phases walks the list
 * from run to run with host_run_end and passes each run's length in r2, to RepeatCall for idle
 * runs and to HostRun for active ones. Since only neighbours are merged, the order of the phases
 * is kept.
 */
#include "zur-codegen/emit/host_phases.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "zur-common/checked.hpp"

namespace zur_codegen::emit {
namespace {

// End of the run starting at `first`: idle calls whatever their programs,
// active calls while they share the first call's program.
std::size_t host_run_end(std::span<const host::HostPhaseCall> calls, std::size_t first) {
  const host::HostPhaseCall& head = calls[first];
  std::size_t end = first + 1;
  // Idle, idle, active P, active P, active Q splits into runs of 2, 2 and 1.
  while (end < calls.size() && calls[end].active == head.active && (!head.active || calls[end].program == head.program)) {
    ++end;
  }
  return end;
}

}  // namespace

std::expected<void, CodegenError> emit_host_phases(Emission& emission, std::span<const host::HostPhaseCall> calls) {
  if (calls.empty()) return {};
  const auto is_active = [](const host::HostPhaseCall& call) { return call.active; };
  // The addresses found here are not used; the two lookups make a missing routine fail before any
  // word of this list is emitted.
  if (!std::ranges::all_of(calls, is_active)) {
    if (auto found = routine_address(emission.symbols, RuntimeRoutine::RepeatCall); !found) {
      return std::unexpected(found.error());
    }
  }
  if (std::ranges::any_of(calls, is_active)) {
    if (auto found = routine_address(emission.symbols, RuntimeRoutine::HostRun); !found) {
      return std::unexpected(found.error());
    }
  }
  for (std::size_t first = 0; first < calls.size();) {
    const std::size_t end = host_run_end(calls, first);
    const host::HostPhaseCall& head = calls[first];
    const auto length = zur_common::checked_cast<std::uint32_t>(end - first);
    if (!length) return std::unexpected(CodegenError::invalid("host run overflow"));
    if (auto r = emission.code.setzi(2, *length); !r) return r;
    if (!head.active) {
      if (auto r = emission.code.setzi(3, head.program); !r) return r;
      if (auto r = emission.call_routine(RuntimeRoutine::RepeatCall); !r) return r;
    } else {
      // Only the first call's control address is passed, so whatever HostRun needs for the later
      // calls must follow from it and the count.
      if (!head.control) return std::unexpected(CodegenError::invalid("active host phase has no run table"));
      if (auto r = emission.code.setzi(3, *head.control); !r) return r;
      if (auto r = emission.code.setzi(4, head.program); !r) return r;
      if (auto r = emission.call_routine(RuntimeRoutine::HostRun); !r) return r;
    }
    first = end;
  }
  return {};
}

}  // namespace zur_codegen::emit
