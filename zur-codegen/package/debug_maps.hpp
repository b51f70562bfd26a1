// The package's debug maps: the regions and symbols that name a program
// counter of a tile (`Application::symbolize_pc`). The linked runtime and
// kernels are one region on every tile, named by their symbols; each tile adds
// its generated code, its exchange rows and its host exchange programs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "zur-codegen/emit/generated_program.hpp"
#include "zur-codegen/package/package_build_error.hpp"
#include "zur-elf/linked_image.hpp"
#include "zur-package/application.hpp"

namespace zur_codegen::package {

inline constexpr std::string_view LINKED_EXECUTABLE_REGION = "linked executable";
inline constexpr std::string_view GENERATED_PROGRAM_REGION = "generated tile program";
inline constexpr std::string_view EXCHANGE_ROW_REGION = "exchange row";
inline constexpr std::string_view HOST_EXCHANGE_PROGRAM_REGION = "host exchange program";

// One "linked executable" region on every tile per linked segment, and every
// symbol that lies inside a linked segment (absolute symbols and region
// bounds do not); then the whole symbol list sorted by address, keeping name
// order at one address. A segment longer than 32 bits fails with `Integer`
// before anything is added.
std::expected<void, PackageBuildError> add_linked_debug_map(zur_package::Application& application,
                                                            const zur_elf::LinkedImage& linked);

// The "generated tile program" region of tile `physical_tile` at
// `code_address` (none for empty code), then one "exchange row" region per
// row with words, in the program's row order. Nothing is added on failure.
std::expected<void, PackageBuildError> add_generated_debug_map(zur_package::Application& application,
                                                               std::uint32_t physical_tile, std::uint32_t code_address,
                                                               const emit::GeneratedProgram& program);

// One "host exchange program" region per host segment of the tile that is
// executable (flag bit 2) and not empty, in the given order.
void add_host_exchange_program_regions(zur_package::Application& application, std::uint32_t physical_tile,
                                       std::span<const zur_package::Segment> host_segments);

// The byte size of an exchange row's region: `Integer` when the word count
// does not fit 32 bits, Invalid "exchange debug range overflow" when its byte
// size does not.
std::expected<std::uint32_t, PackageBuildError> exchange_row_debug_size(std::size_t words);

}  // namespace zur_codegen::package
