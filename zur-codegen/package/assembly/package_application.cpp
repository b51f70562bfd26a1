/*
 * Gathers the results of an assembly into one application and has the application validate itself
 * at the end. The parts are taken by value and their tiles, bindings and profile plans are moved
 * out, while the link, the generated programs and the host plan are only borrowed. Those three
 * must outlive the call, and both pointers must be set, since they are dereferenced here.
 */
#include "zur-codegen/package/assembly/package_application.hpp"

#include <algorithm>

#include "zur-codegen/package/assembly/tile_images.hpp"
#include "zur-codegen/package/runtime_symbols.hpp"

namespace zur_codegen::package::assembly {

// One u32 of shape {1} takes 4 bytes, which is the length of its single slice.
zur_package::Binding completion_binding() {
  return zur_package::Binding{.name = "completion",
                              .precision = "u32",
                              .shape = {1},
                              .slices = {zur_package::RegionSlice{.tile = 0,
                                                                  .address = COMPLETION_WORD_ADDRESS,
                                                                  .host_offset = 0,
                                                                  .length = 4}}};
}

std::expected<zur_package::Application, PackageBuildError> assemble_application(PackageParts parts) {
  zur_package::Application application;
  application.tiles = std::move(parts.tiles);
  application.inputs = std::move(parts.bindings.inputs);
  application.weights = std::move(parts.bindings.weights);
  application.outputs = std::move(parts.bindings.outputs);
  application.profile_tiles = std::move(parts.profile_tiles);
  if (auto added = add_debug_maps(application, *parts.linked, parts.generated, parts.host_plan->segments,
                                  parts.code_address);
      !added) {
    return std::unexpected(std::move(added.error()));
  }
  // Being stable, the sort keeps images with the same physical tile in the order they came in.
  std::ranges::stable_sort(application.tiles, {}, &zur_package::TileImage::physical_tile);
  // Appended last, so the program's own outputs keep their indices.
  application.outputs.push_back(completion_binding());
  application.entry_points.push_back(zur_package::EntryPoint{.name = "run", .reserved0 = 0, .reserved1 = 0});
  application.host_exchange = parts.host_plan->exchange;
  // Runs after the last change, so the completion binding, the entry point and the host exchange
  // are validated too.
  if (auto valid = application.validate(); !valid) return std::unexpected(PackageBuildError(std::move(valid.error())));
  return application;
}

}  // namespace zur_codegen::package::assembly
