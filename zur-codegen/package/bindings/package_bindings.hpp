// Where a package's host-visible tensors live on the device: one binding per
// host input, per parameter (weight) and per program output of a placed
// program, and the three cycle-counter bindings of a profiled package. Host
// transfer planning turns every slice into transfers; the package copies the
// three lists as they are. Built from the program, its placement and the
// topology only, so building it twice gives equal bindings.
#pragma once

#include <expected>
#include <vector>

#include "zur-codegen/low/low_program.hpp"
#include "zur-codegen/package/bindings/profile_cycles_binding.hpp"
#include "zur-codegen/package/package_build_error.hpp"
#include "zur-codegen/place/placement.hpp"
#include "zur-exchange/topology.hpp"
#include "zur-package/application.hpp"

namespace zur_codegen::package::bindings {

struct PackageBindings {
  // The tile graph's `Host` inputs, in input order.
  std::vector<zur_package::Binding> inputs;
  // The tile graph's `Parameter` inputs, in input order.
  std::vector<zur_package::Binding> weights;
  // "output.0", "output.1", ... in output order; when profiling, then
  // "profile.start-cycle", "profile.cycles" and "profile.end-cycle".
  std::vector<zur_package::Binding> outputs;

  // The first failing binding's error, unchanged; nothing partial survives.
  static std::expected<PackageBindings, PackageBuildError> create(const low::LowProgram& program,
                                                                  const place::Placement& placement,
                                                                  const zur_exchange::Topology& topology,
                                                                  const ProfileBindingInputs& profile,
                                                                  bool profiling);

  friend bool operator==(const PackageBindings&, const PackageBindings&) = default;
};

}  // namespace zur_codegen::package::bindings
