// The link of the device runtime and a program's kernels into one image at
// the fixed executable addresses of every tile. The options are fixed here
// and nowhere else: the two executable regions in order, the runtime's start
// routine as entry, the runtime routines the caller keeps followed by every
// kernel compilation's exported symbols, the six runtime symbols as absolute
// values, and the lowest tile SRAM address as relocation base.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zur-codegen/kernel/build/kernel_compilation.hpp"
#include "zur-codegen/package/package_build_error.hpp"
#include "zur-elf/link_options.hpp"
#include "zur-elf/linked_image.hpp"
#include "zur-elf/prepared_link.hpp"

namespace zur_codegen::package {

// Retained symbols: `retained` in order, then each compilation's symbols in
// compilation and symbol order.
zur_elf::LinkOptions runtime_link_options(std::map<std::string, std::uint32_t> absolute_symbols,
                                          std::span<const kernel::build::KernelCompilation> kernel_compilations,
                                          std::span<const std::string> retained);

// Links `objects` (the runtime object, then the kernel objects) with
// `runtime_link_options`; a linker failure is the `Elf` variant, unchanged.
std::expected<zur_elf::LinkedImage, PackageBuildError> link_runtime(
    std::span<const std::vector<std::uint8_t>> objects, std::map<std::string, std::uint32_t> absolute_symbols,
    std::span<const kernel::build::KernelCompilation> kernel_compilations, std::span<const std::string> retained);

// The link of `link_runtime` prepared up to the runtime symbols, which differ
// from tile to tile; none when it fails, as every tile's link then fails too,
// and `link_runtime` names the failure.
std::optional<zur_elf::PreparedLink> prepare_runtime_link(
    std::span<const std::vector<std::uint8_t>> objects,
    std::span<const kernel::build::KernelCompilation> kernel_compilations, std::span<const std::string> retained);

// What `link_runtime` gives for these arguments, linked from `prepared`, which
// `prepare_runtime_link` made from the same objects, compilations and names.
std::expected<zur_elf::LinkedImage, PackageBuildError> link_prepared_runtime(
    const zur_elf::PreparedLink& prepared, std::span<const std::vector<std::uint8_t>> objects,
    std::map<std::string, std::uint32_t> absolute_symbols,
    std::span<const kernel::build::KernelCompilation> kernel_compilations, std::span<const std::string> retained);

// `Invalid` holding a copy of `text`.
PackageBuildError invalid(std::string_view text);

}  // namespace zur_codegen::package
