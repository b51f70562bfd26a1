// A loadable package straight from hand-written tile programs, without
// planner, expansion, placement or exchange scheduling: one program per Z600
// logical tile plus raw bytes to preload, a run gate for the host to open and
// the caller's readback bindings. Runs on the calling thread, tile after tile.
#pragma once

#include <expected>
#include <filesystem>
#include <span>

#include "zur-codegen/package/package_build_error.hpp"
#include "zur-codegen/package/tile_program/tile_program_data.hpp"
#include "zur-codegen/tile/program/tile_program.hpp"
#include "zur-elf/toolchain.hpp"
#include "zur-package/application.hpp"

namespace zur_codegen::package::tile_program {

// `programs` holds the 1,472 programs in logical order (program i on tile i);
// the caller's programs and data are not changed. The inputs are "run-gate";
// the outputs "completion", `bindings` in order, then "run-finish"; one entry
// point "run". The result has passed `Application::validate`.
std::expected<zur_package::Application, PackageBuildError> build_tile_program_package(
    std::span<const tile::TileProgram> programs, std::span<const TileProgramData> data,
    std::span<const zur_package::Binding> bindings, const zur_elf::Toolchain& toolchain,
    const std::filesystem::path& runtime_source);

}  // namespace zur_codegen::package::tile_program
