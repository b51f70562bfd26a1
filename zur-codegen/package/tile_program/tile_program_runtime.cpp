/*
 * Compiles the runtime source, reads the object back and links it once with the routines that the
 * programs need. The object, the retained names and the linked image are returned together,
 * because the tile images are later linked from the same objects and names. Each step returns its
 * error at once.
 */
#include "zur-codegen/package/tile_program/tile_program_runtime.hpp"

#include <algorithm>
#include <utility>

#include "zur-codegen/emit/runtime_routines.hpp"
#include "zur-codegen/package/runtime_link.hpp"
#include "zur-codegen/package/runtime_symbols.hpp"
#include "zur-codegen/package/tile_program/collect_compute_symbols.hpp"
#include "zur-elf/file_bytes.hpp"

namespace zur_codegen::package::tile_program {

namespace {

// The routine that copies an aperture block into place.
constexpr std::string_view kApertureCopyRoutine = "static_copy_u32";

}  // namespace

// Starts from the four fixed routines, lets collect_compute_symbols append the names each program
// needs, and adds the copy routine only when `aperture_copies` is set.
std::vector<std::string> tile_program_retained_routines(std::span<const tile::TileProgram> programs, bool aperture_copies) {
  std::vector<std::string> names = {
      std::string(emit::RUNTIME_COMPLETE_ROUTINE), std::string(emit::RUNTIME_HOST_RUN_ROUTINE),
      std::string(emit::RUNTIME_REPEAT_CALL_ROUTINE), std::string(emit::RUNTIME_WORKER_BARRIER_ROUTINE)};
  for (const tile::TileProgram& program : programs) collect_compute_symbols(names, program.steps);
  if (aperture_copies) names.emplace_back(kApertureCopyRoutine);
  // `unique` drops only neighbouring repeats, so the sort must come first: b, a, b becomes a, b, b
  // and then a, b.
  std::ranges::sort(names);
  const auto repeated = std::ranges::unique(names);
  names.erase(repeated.begin(), repeated.end());
  return names;
}

std::expected<TileProgramRuntime, PackageBuildError> link_tile_program_runtime(
    const zur_elf::Toolchain& toolchain, const std::filesystem::path& runtime_source,
    std::span<const tile::TileProgram> programs, bool aperture_copies) {
  const std::vector<std::string> no_defines;
  auto artifact = toolchain.compile(runtime_source, "static_runtime", no_defines);
  if (!artifact) return std::unexpected(PackageBuildError(std::move(artifact.error())));
  auto object = zur_elf::read_file_bytes(artifact->object);
  if (!object) {
    // A read failure is passed on as an I/O error with its code; any other kind keeps the whole
    // ELF error.
    if (object.error().kind == zur_elf::ElfError::Kind::Io)
      return std::unexpected(PackageBuildError::io(object.error().code));
    return std::unexpected(PackageBuildError(std::move(object.error())));
  }

  TileProgramRuntime runtime;
  runtime.objects.push_back(std::move(*object));
  // The names must be stored before the link below, which reads them from `runtime`.
  runtime.retained = tile_program_retained_routines(programs, aperture_copies);
  auto symbols = runtime_symbols(0, 0, 0);
  if (!symbols) return std::unexpected(std::move(symbols.error()));
  auto linked = link_runtime(runtime.objects, std::move(*symbols), {}, runtime.retained);
  if (!linked) return std::unexpected(std::move(linked.error()));
  runtime.linked = std::move(*linked);
  return runtime;
}

}  // namespace zur_codegen::package::tile_program
