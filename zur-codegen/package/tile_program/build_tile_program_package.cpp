/*
 * Runs the package build as one chain in which each stage feeds the next and the first error ends
 * it. Inputs are checked and aperture data split off before the runtime is linked; the linked
 * segments then shape the layout, whose memory map is shared by the later placements. Host
 * programs claim space in that map before the generated tile code, and emitting that code needs
 * the finished host plan. Images and the application are assembled last, when no address can
 * change any more.
 */
#include "zur-codegen/package/tile_program/build_tile_program_package.hpp"

#include <utility>
#include <vector>

#include "zur-codegen/package/debug_maps.hpp"
#include "zur-codegen/package/runtime_symbols.hpp"
#include "zur-codegen/package/tile_program/check_tile_program_inputs.hpp"
#include "zur-codegen/package/tile_program/split_aperture_data.hpp"
#include "zur-codegen/package/tile_program/tile_program_code.hpp"
#include "zur-codegen/package/tile_program/tile_program_host.hpp"
#include "zur-codegen/package/tile_program/tile_program_images.hpp"
#include "zur-codegen/package/tile_program/tile_program_layout.hpp"
#include "zur-codegen/package/tile_program/tile_program_runtime.hpp"

namespace zur_codegen::package::tile_program {

namespace {

// Takes `images` and `host` by value because their contents are moved into the application.
// `code.programs` is indexed by logical tile, and `physical_tiles` translates that index for the
// debug maps.
std::expected<zur_package::Application, PackageBuildError> assemble_tile_program_application(
    std::vector<zur_package::TileImage> images, const TileProgramRuntime& runtime, const TileProgramCode& code,
    std::span<const std::uint16_t> physical_tiles, TileProgramHost host) {
  zur_package::Application application;
  application.tiles = std::move(images);
  if (auto added = add_linked_debug_map(application, runtime.linked); !added) {
    return std::unexpected(std::move(added.error()));
  }
  for (std::size_t tile = 0; tile < code.programs.size(); ++tile) {
    if (auto added = add_generated_debug_map(application, physical_tiles[tile], code.base, code.programs[tile]);
        !added) {
      return std::unexpected(std::move(added.error()));
    }
  }
  application.inputs = std::move(host.inputs);
  // The completion word is set first and the host's outputs are appended behind it, which gives
  // the promised output order.
  application.outputs = {word_binding(COMPLETION_BINDING, 0, COMPLETION_WORD_ADDRESS)};
  application.outputs.insert(application.outputs.end(), std::make_move_iterator(host.outputs.begin()),
                             std::make_move_iterator(host.outputs.end()));
  application.entry_points = {{"run", 0, 0}};
  application.host_exchange = std::move(host.plan.exchange);
  // Validation comes last because it has to see the tiles, debug maps, bindings, entry point and
  // host exchange together.
  if (auto valid = application.validate(); !valid) return std::unexpected(PackageBuildError(std::move(valid.error())));
  return application;
}

}  // namespace

std::expected<zur_package::Application, PackageBuildError> build_tile_program_package(
    std::span<const tile::TileProgram> programs, std::span<const TileProgramData> data,
    std::span<const zur_package::Binding> bindings, const zur_elf::Toolchain& toolchain,
    const std::filesystem::path& runtime_source) {
  auto physical_tiles = check_tile_program_inputs(programs, data);
  if (!physical_tiles) return std::unexpected(std::move(physical_tiles.error()));
  auto split = split_aperture_data(data);
  if (!split) return std::unexpected(std::move(split.error()));
  // These are still the caller's programs, without any staging copy step, so the flag has to tell
  // the link that aperture blocks exist. It must be read before the split is moved into the
  // layout.
  auto runtime = link_tile_program_runtime(toolchain, runtime_source, programs, !split->blocks.empty());
  if (!runtime) return std::unexpected(std::move(runtime.error()));
  // The layout gets its own copy of the programs, since the caller's span is read-only; the later
  // stages use `layout->programs`.
  auto layout = lay_out_tile_programs(runtime->linked.segments,
                                      std::vector<tile::TileProgram>(programs.begin(), programs.end()), std::move(*split));
  if (!layout) return std::unexpected(std::move(layout.error()));
  auto host = place_tile_program_host(layout->map, bindings, *physical_tiles);
  if (!host) return std::unexpected(std::move(host.error()));
  // Works on the map that host placement has already updated, so tile code cannot land on the host
  // programs or their data.
  auto code =
      emit_tile_program_code(layout->map, layout->programs, runtime->linked.symbols, host->plan, *physical_tiles);
  if (!code) return std::unexpected(std::move(code.error()));
  auto images = build_tile_program_images(*physical_tiles, layout->local, host->plan, *runtime, *code);
  if (!images) return std::unexpected(std::move(images.error()));
  return assemble_tile_program_application(std::move(*images), *runtime, *code, *physical_tiles, std::move(*host));
}

}  // namespace zur_codegen::package::tile_program
