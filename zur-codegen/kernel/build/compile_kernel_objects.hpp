// Compiles the kernel compilations of a build plan, in plan order, from the
// device source directory through the toolchain and its kernel cache, and
// reads back every object. An unchanged plan recompiles nothing: the cache
// key covers the source and the defines.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zur-codegen/kernel/build/kernel_compilation.hpp"
#include "zur-common/error.hpp"
#include "zur-elf/elf_error.hpp"
#include "zur-elf/toolchain.hpp"

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::kernel::build {

// Which step of which compilation failed, with the toolchain's error
// unchanged: the build driver reports a failed compilation and a failed read
// of its object differently.
struct KernelObjectError {
  enum class Step : std::uint8_t { Compile, Read };

  Step step = Step::Compile;
  std::string compilation;
  zur_elf::ElfError error;

  // The toolchain's message, unchanged.
  std::string message() const { return error.message(); }
  std::optional<zur_common::Error> source() const { return error.source(); }
};

// One object (ELF bytes) per compilation, in order. The first failure ends the work.
std::expected<std::vector<std::vector<std::uint8_t>>, KernelObjectError> compile_kernel_objects(
    const zur_elf::Toolchain& toolchain, const std::filesystem::path& source_directory,
    std::span<const KernelCompilation> compilations);

// `Compile`, `Read`.
void write_debug(zur_common::DebugWriter& w, KernelObjectError::Step step);
// `KernelObjectError { step: Read, compilation: "gelu_f8", error: Io(..) }`.
void write_debug(zur_common::DebugWriter& w, const KernelObjectError& error);

}  // namespace zur_codegen::kernel::build
