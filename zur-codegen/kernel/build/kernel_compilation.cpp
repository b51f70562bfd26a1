/*
 * Forms source file names by appending the extension of their kind, so "gelu_f8" becomes
 * "gelu_f8.S" and "elementwise_f16" becomes "elementwise_f16.wl", and writes a compilation's
 * fields in declaration order for debugging.
 */
#include "zur-codegen/kernel/build/kernel_compilation.hpp"

#include "zur-common/debug.hpp"

namespace zur_codegen::kernel::build {

std::string assembly_source(std::string_view stem) {
  std::string name(stem);
  name += ASSEMBLY_SOURCE_EXTENSION;
  return name;
}

std::string worklet_source(std::string_view stem) {
  std::string name(stem);
  name += WORKLET_SOURCE_EXTENSION;
  return name;
}

void write_debug(zur_common::DebugWriter& w, const KernelCompilation& compilation) {
  w.record("KernelCompilation")
      .field("name", compilation.name)
      .field("defines", compilation.defines)
      .field("symbols", compilation.symbols)
      .field("source", compilation.source)
      .finish();
}

}  // namespace zur_codegen::kernel::build
