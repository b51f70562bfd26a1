// One run of the vendor compiler on one device kernel source: a label unique
// within its plan, the complete compiler arguments, the global symbols the
// object must define (and the link keeps), and the source's file name in the
// device source directory.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::kernel::build {

// The two kinds of kernel source: preprocessed assembly, whose -D arguments
// act as assembler macros, and worklet (job) sources compiled with "-O2".
inline constexpr std::string_view ASSEMBLY_SOURCE_EXTENSION = ".S";
inline constexpr std::string_view WORKLET_SOURCE_EXTENSION = ".wl";

// The file names of a source stem of either kind.
std::string assembly_source(std::string_view stem);
std::string worklet_source(std::string_view stem);

struct KernelCompilation {
  std::string name;
  // In argument order: "-DNAME=value", "-DNAME" and "-O2".
  std::vector<std::string> defines;
  std::vector<std::string> symbols;
  std::string source;

  friend bool operator==(const KernelCompilation&, const KernelCompilation&) = default;
};

// `KernelCompilation { name: "gelu_f8", defines: [], symbols: ["gelu_f8"], source: "gelu_f8.S" }`.
void write_debug(zur_common::DebugWriter& w, const KernelCompilation& compilation);

}  // namespace zur_codegen::kernel::build
