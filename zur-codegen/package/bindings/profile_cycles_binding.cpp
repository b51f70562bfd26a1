#include "zur-codegen/package/bindings/profile_cycles_binding.hpp"

namespace zur_codegen::package::bindings {

std::expected<zur_package::Binding, PackageBuildError> profile_cycles_binding(const low::LowProgram&,
                                                                              const ProfileBindingInputs&) {
  return std::unexpected(PackageBuildError::invalid("cycle profiling is not supported"));
}

}  // namespace zur_codegen::package::bindings
