#include "zur-codegen/package/runtime_link.hpp"

#include <utility>

#include "zur-codegen/emit/runtime_routines.hpp"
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
  auto image =
      zur_elf::link(objects, runtime_link_options(std::move(absolute_symbols), kernel_compilations, retained));
  if (!image) return std::unexpected(PackageBuildError(std::move(image.error())));
  return std::move(*image);
}

PackageBuildError invalid(std::string_view text) { return PackageBuildError::invalid(std::string(text)); }

}  // namespace zur_codegen::package
