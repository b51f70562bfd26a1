/*
 * Unpacks the profile inputs into a single forwarding call, so the code that assembles the binding
 * lists need not include the profile builder's header.
 */
#include "zur-codegen/package/bindings/profile_cycles_binding.hpp"

#include "zur-codegen/package/profile/profile_binding.hpp"

namespace zur_codegen::package::bindings {

std::expected<zur_package::Binding, PackageBuildError> profile_cycles_binding(const low::LowProgram& program,
                                                                              const ProfileBindingInputs& inputs) {
  return profile::profile_binding(program, inputs.tiles, inputs.base);
}

}  // namespace zur_codegen::package::bindings
