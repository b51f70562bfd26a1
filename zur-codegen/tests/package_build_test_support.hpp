// The build driver's end-to-end fixtures: a package configuration over the
// stand-in SDK of the build tree and the device sources of the source tree,
// with a private kernel cache, and package files written and read back.
#pragma once

#include <fcntl.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "baseline_smoke_graphs.hpp"
#include "zur-codegen/package/package_config.hpp"
#include "zur-common/testing/fake_sdk.hpp"
#include "zur-common/testing/scratch.hpp"
#include "zur-package/application.hpp"

namespace package_build_test {

namespace fs = std::filesystem;

// One kernel cache for the whole test program, so each kernel compiles once;
// its scratch directory is removed when the program exits.
inline const fs::path& kernel_cache() {
  static const zur_common::testing::ScratchDir dir("zur-build-cache");
  static const bool set = [] {
    ::setenv("ZUR_KERNEL_CACHE", (dir.path() / "cache").c_str(), 1);
    return true;
  }();
  (void)set;
  return dir.path();
}

inline zur_codegen::package::PackageConfig package_config(const baseline_smoke::Workload& workload,
                                                          std::uint64_t optimization_steps) {
  kernel_cache();
  zur_codegen::mid::PipelineConfig pipeline = workload.config;
  pipeline.optimization_steps = optimization_steps;
  const fs::path device = zur_common::testing::source_dir() / "device";
  return zur_codegen::package::PackageConfig{.toolchain = zur_elf::Toolchain::from_sdk(zur_common::testing::built_sdk()),
                                             .runtime_source = device / "static_runtime.S",
                                             .runtime_directory = device,
                                             .pipeline = std::move(pipeline),
                                             .tile_mapping = std::nullopt,
                                             .run_invocations = 1};
}

inline std::string file_bytes(const fs::path& path) { return zur_common::testing::read_text(path); }

// Written to `path` and read back.
inline std::expected<zur_package::Application, zur_package::PackageError> round_trip(
    const zur_package::Application& application, const fs::path& path) {
  if (auto written = application.write_file(path); !written) return std::unexpected(written.error());
  return zur_package::Application::read(zur_common::FileDescriptor(::open(path.c_str(), O_RDONLY | O_CLOEXEC)));
}

}  // namespace package_build_test
