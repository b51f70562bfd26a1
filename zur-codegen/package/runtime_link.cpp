#include "zur-codegen/package/runtime_link.hpp"

#include <utility>

#include "zur-codegen/emit/runtime_routines.hpp"
#include "zur-common/debug.hpp"
#include "zur-elf/link.hpp"
#include "zur-package/fixed_tile_memory_map.hpp"

namespace zur_codegen::package {

zur_elf::LinkOptions runtime_link_options(std::map<std::string, std::uint32_t> absolute_symbols,
                                          std::span<const kernel::build::KernelCompilation> kernel_compilations,
                                          std::span<const std::string> retained) {
  using namespace zur_package;
  zur_elf::LinkOptions options;
  options.regions = {{LOW_EXECUTABLE_REGION.start, LOW_EXECUTABLE_REGION.end}, {CODE_BASE, EXECUTABLE_END}};
  options.entry = std::string(emit::RUNTIME_START_ROUTINE);
  options.retained_symbols.assign(retained.begin(), retained.end());
  for (const kernel::build::KernelCompilation& compilation : kernel_compilations) {
    options.retained_symbols.insert(options.retained_symbols.end(), compilation.symbols.begin(),
                                    compilation.symbols.end());
  }
  options.absolute_symbols = std::move(absolute_symbols);
  options.relocation_base = TILE_MEMORY_BASE;
  return options;
}

std::expected<zur_elf::LinkedImage, PackageBuildError> link_runtime(
    std::span<const std::vector<std::uint8_t>> objects, std::map<std::string, std::uint32_t> absolute_symbols,
    std::span<const kernel::build::KernelCompilation> kernel_compilations, std::span<const std::string> retained) {
  zur_elf::LinkOptions options = runtime_link_options(std::move(absolute_symbols), kernel_compilations, retained);
  auto image = zur_elf::link(objects, options);
  if (image) return std::move(*image);
  // With the runtime first and one object per compilation after it, a
  // missing or doubled kernel symbol names the compilation, and so the
  // kernel cache entry, that should have defined it. The names are made only
  // for the error: every tile image of every build links, and naming every
  // compilation each time cost a one-core build a twentieth of its time.
  if (kernel_compilations.empty() || objects.size() != kernel_compilations.size() + 1) {
    return std::unexpected(PackageBuildError(std::move(image.error())));
  }
  options.object_origins.push_back("the runtime object");
  for (std::size_t i = 0; i < kernel_compilations.size(); ++i) {
    const kernel::build::KernelCompilation& compilation = kernel_compilations[i];
    options.object_origins.push_back("the kernel cache entry of " + zur_common::debug_string(compilation));
    for (const std::string& symbol : compilation.symbols) options.expected_definers.try_emplace(symbol, i + 1);
  }
  auto named = zur_elf::link(objects, options);
  // The same objects link the same way: a failure without names fails with them.
  return std::unexpected(PackageBuildError(named ? std::move(image.error()) : std::move(named.error())));
}

std::optional<zur_elf::PreparedLink> prepare_runtime_link(
    std::span<const std::vector<std::uint8_t>> objects,
    std::span<const kernel::build::KernelCompilation> kernel_compilations, std::span<const std::string> retained) {
  auto prepared = zur_elf::PreparedLink::prepare(objects, runtime_link_options({}, kernel_compilations, retained));
  if (!prepared) return std::nullopt;
  return std::move(*prepared);
}

std::expected<zur_elf::LinkedImage, PackageBuildError> link_prepared_runtime(
    const zur_elf::PreparedLink& prepared, std::span<const std::vector<std::uint8_t>> objects,
    std::map<std::string, std::uint32_t> absolute_symbols,
    std::span<const kernel::build::KernelCompilation> kernel_compilations, std::span<const std::string> retained) {
  auto image = prepared.link_with(absolute_symbols);
  if (image) return std::move(*image);
  // Failures are rare and their words name objects: the whole link gives them.
  return link_runtime(objects, std::move(absolute_symbols), kernel_compilations, retained);
}

PackageBuildError invalid(std::string_view text) { return PackageBuildError::invalid(std::string(text)); }

}  // namespace zur_codegen::package
