#include "zur-codegen/package/local/kernel_objects.hpp"

#include <utility>
#include <vector>

#include "zur-common/parallel.hpp"
#include "zur-elf/file_bytes.hpp"

namespace zur_codegen::package::local {

std::expected<std::vector<std::uint8_t>, PackageBuildError> read_object_file(const std::filesystem::path& path) {
  auto bytes = zur_elf::read_file_bytes(path);
  // The build reports a file it cannot read as its own I/O error.
  if (!bytes) return std::unexpected(PackageBuildError::io(bytes.error().code));
  return std::move(*bytes);
}

std::expected<std::vector<std::vector<std::uint8_t>>, PackageBuildError> kernel_objects(
    const kernel::build::KernelBuildPlan& plan, const ValidatorContext& context) {
  auto runtime = read_object_file(context.runtime_object);
  if (!runtime) return std::unexpected(std::move(runtime.error()));
  // Each compilation that misses the kernel cache runs the compiler, a
  // process of its own: they run side by side, and the first failing
  // kernel's error in plan order is the one reported.
  auto compiled = zur_common::parallel_map(
      plan.compilations,
      [&](const kernel::build::KernelCompilation& compilation)
          -> std::expected<std::vector<std::uint8_t>, PackageBuildError> {
        auto artifact = context.package.toolchain.compile(context.package.runtime_directory / compilation.source,
                                                          compilation.name, compilation.defines);
        if (!artifact) return std::unexpected(PackageBuildError(std::move(artifact.error())));
        return read_object_file(artifact->object);
      });
  if (!compiled) return std::unexpected(std::move(compiled.error()));
  std::vector<std::vector<std::uint8_t>> objects;
  objects.reserve(compiled->size() + 1);
  objects.push_back(std::move(*runtime));
  for (std::vector<std::uint8_t>& object : *compiled) objects.push_back(std::move(object));
  return objects;
}

}  // namespace zur_codegen::package::local
