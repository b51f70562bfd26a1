// The one place where package bindings meet cycle profiling: the
// "profile.cycles" binding through which the host reads every profiled tile's
// counters back, built by the cycle profile from the inputs handed through.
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

// The counter binding of the profile's own builder, its errors unchanged.
std::expected<zur_package::Binding, PackageBuildError> profile_cycles_binding(const low::LowProgram& program,
                                                                              const ProfileBindingInputs& inputs);

}  // namespace zur_codegen::package::bindings
