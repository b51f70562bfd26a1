// What the test driver hands to one package build: the toolchain and runtime
// source, the compiler configuration, an optional caller-given tile mapping
// and how often one "run" host call runs the program. Lent to the build,
// which never changes it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "zur-codegen/mid/pipeline_config.hpp"
#include "zur-elf/toolchain.hpp"

namespace zur_codegen::package {

struct PackageConfig {
  // Compiles the runtime and every kernel, through its kernel cache.
  zur_elf::Toolchain toolchain;
  // The device runtime assembly source, compiled as "static_runtime".
  std::filesystem::path runtime_source;
  // Holds the runtime source; kernel source file names are joined to it.
  std::filesystem::path runtime_directory;
  mid::PipelineConfig pipeline;
  // Logical tile i runs on entry i; handed to the plan search and recorded
  // in its checkpoint context.
  std::optional<std::vector<std::uint16_t>> tile_mapping;
  // Stored as the "run" host call's invocation count.
  std::uint32_t run_invocations = 1;
};

}  // namespace zur_codegen::package
