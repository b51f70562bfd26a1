/*
 * Compiles the kernels one at a time and loads each object file into memory, so that entry i of
 * the result belongs to entry i of `compilations`. The first failure ends the loop and discards
 * the objects gathered so far.
 */
#include "zur-codegen/kernel/build/compile_kernel_objects.hpp"

#include "zur-common/debug.hpp"
#include "zur-elf/file_bytes.hpp"

namespace zur_codegen::kernel::build {

std::expected<std::vector<std::vector<std::uint8_t>>, KernelObjectError> compile_kernel_objects(
    const zur_elf::Toolchain& toolchain, const std::filesystem::path& source_directory,
    std::span<const KernelCompilation> compilations) {
  std::vector<std::vector<std::uint8_t>> objects;
  objects.reserve(compilations.size());
  for (const KernelCompilation& c : compilations) {
    const auto artifact = toolchain.compile(source_directory / c.source, c.name, c.defines);
    // Compile and read failures share one error type, so `step` tells them apart and `c.name` says
    // which compilation stopped the build.
    if (!artifact) return std::unexpected(KernelObjectError{KernelObjectError::Step::Compile, c.name, artifact.error()});
    auto bytes = zur_elf::read_file_bytes(artifact->object);
    if (!bytes) return std::unexpected(KernelObjectError{KernelObjectError::Step::Read, c.name, bytes.error()});
    objects.push_back(std::move(*bytes));
  }
  return objects;
}

void write_debug(zur_common::DebugWriter& w, KernelObjectError::Step step) {
  // Any step other than `Compile` prints as `Read`, so a new step needs its own case.
  w.unit(step == KernelObjectError::Step::Compile ? "Compile" : "Read");
}

void write_debug(zur_common::DebugWriter& w, const KernelObjectError& error) {
  w.record("KernelObjectError")
      .field("step", error.step)
      .field("compilation", error.compilation)
      .field("error", error.error)
      .finish();
}

}  // namespace zur_codegen::kernel::build
