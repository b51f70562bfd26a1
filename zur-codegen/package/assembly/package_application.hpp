// The finished package of one assembly: the tile images sorted by physical
// tile, the final bindings with the "completion" word of physical tile 0
// appended to the outputs, the one entry point "run", the host exchange
// protocol and the debug maps, validated as a whole.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "zur-codegen/emit/generated_program.hpp"
#include "zur-codegen/host/host_package_plan.hpp"
#include "zur-codegen/package/bindings/package_bindings.hpp"
#include "zur-codegen/package/package_build_error.hpp"
#include "zur-elf/linked_image.hpp"
#include "zur-package/application.hpp"

namespace zur_codegen::package::assembly {

// The output binding through which the host reads that the program finished:
// physical tile 0's completion word.
zur_package::Binding completion_binding();

struct PackageParts {
  std::vector<zur_package::TileImage> tiles;
  bindings::PackageBindings bindings;
  std::vector<zur_package::TileProfilePlan> profile_tiles;
  // The package-wide link, named in the debug maps.
  const zur_elf::LinkedImage* linked = nullptr;
  // Per physical tile.
  std::span<const emit::GeneratedProgram> generated;
  const host::HostPackagePlan* host_plan = nullptr;
  std::uint32_t code_address = 0;
};

// The assembled package; a rule it breaks is `Package`.
std::expected<zur_package::Application, PackageBuildError> assemble_application(PackageParts parts);

}  // namespace zur_codegen::package::assembly
