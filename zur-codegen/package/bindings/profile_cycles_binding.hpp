// The one place where package bindings meet cycle profiling: the
// "profile.cycles" binding through which the host reads every profiled tile's
// counters back. Cycle-profile instrumentation is not part of this compiler
// yet, so the binding is refused; a profiled build fails here rather than
// producing a package whose counters nobody writes.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "zur-codegen/low/low_program.hpp"
#include "zur-codegen/package/package_build_error.hpp"
#include "zur-package/application.hpp"

namespace zur_codegen::package::bindings {

// What the counter binding is built from, handed through unchanged.
struct ProfileBindingInputs {
  // For every physical tile id, ascending, the logical tile it runs.
  std::vector<std::uint16_t> tiles;
  // The counters' base address, the same on every tile.
  std::uint32_t base = 0;

  friend bool operator==(const ProfileBindingInputs&, const ProfileBindingInputs&) = default;
};

// Always Invalid "cycle profiling is not supported" for now.
std::expected<zur_package::Binding, PackageBuildError> profile_cycles_binding(const low::LowProgram& program,
                                                                              const ProfileBindingInputs& inputs);

}  // namespace zur_codegen::package::bindings
