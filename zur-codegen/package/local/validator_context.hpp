// The fixed context every candidate validation of one build shares: the
// compiled runtime's object file, the package
// configuration (toolchain, runtime directory, run invocations) and the
// build's compiler configuration.
#pragma once

#include <filesystem>

#include "zur-codegen/mid/pipeline_config.hpp"
#include "zur-codegen/package/package_config.hpp"

namespace zur_codegen::package::local {

struct ValidatorContext {
  std::filesystem::path runtime_object;
  const PackageConfig& package;
  const mid::PipelineConfig& pipeline;
};

}  // namespace zur_codegen::package::local
