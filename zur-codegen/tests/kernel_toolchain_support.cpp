/*
 * Turns a kernel build plan into the two things a test link needs, the object files and the link
 * options, and counts compiler runs. The device runtime comes before the plan's kernels both in
 * the object list and in the retained symbols. A failed compilation is recorded as a test failure
 * and shortens the returned list, so callers check its size before linking. The run count comes
 * from a file that the counting compiler script appends to, which lets a test tell a compiled
 * object from a cached one.
 */
#include "zur-codegen/tests/kernel_toolchain_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "zur-codegen/kernel/build/compile_kernel_objects.hpp"
#include "zur-codegen/kernel/build/kernel_build_plan.hpp"
#include "zur-common/testing/fake_sdk.hpp"
#include "zur-common/testing/scratch.hpp"
#include "zur-elf/file_bytes.hpp"
#include "zur-elf/link_options.hpp"
#include "zur-elf/toolchain.hpp"
#include "zur-package/fixed_tile_memory_map.hpp"

namespace kernel_toolchain {

fs::path device_sources() { return zur_common::testing::source_dir() / "device"; }

const std::vector<std::string> kRuntimeRoutines = {
    "tarnwick_static_complete",   "tarnwick_static_worker_barrier", "tarnwick_static_patch_row",
    "static_patch_repeat_tables", "static_patch_repeat_arithmetic", "tarnwick_static_sample_cycle",
    "tarnwick_static_host_run",   "tarnwick_static_repeat_call",    "static_copy_u16",
    "static_copy_u32",            "copy_u64",                       "copy_strided_u32",
    "copy_strided_u64",           "fill_zero_u64"};

zur_elf::LinkOptions runtime_link_options(const build::KernelBuildPlan& plan) {
  using namespace zur_package;
  zur_elf::LinkOptions options;
  // Code may go into two separate address ranges. Both come from the tile memory map, so these
  // links follow any change made there.
  options.regions = {{LOW_EXECUTABLE_REGION.start, LOW_EXECUTABLE_REGION.end}, {CODE_BASE, EXECUTABLE_END}};
  options.entry = "tarnwick_static_start";
  options.retained_symbols = kRuntimeRoutines;
  const std::vector<std::string> kernels = plan.retained_symbols();
  // The plan's symbols are added to the runtime routines, not put in their place, so both sets are
  // named as retained in one link.
  options.retained_symbols.insert(options.retained_symbols.end(), kernels.begin(), kernels.end());
  options.absolute_symbols = {{"tarnwick_static_worker_sync_context", 0},
                              {"tarnwick_static_worker_stack_base", 0x580E0},
                              {"tarnwick_static_prng_seed", 8},
                              {"tarnwick_static_program", 0},
                              {"tarnwick_static_completion", 0x58000},
                              {"tarnwick_static_host_staging", 0}};
  options.relocation_base = TILE_MEMORY_BASE;
  return options;
}

Objects compile_plan(const zur_elf::Toolchain& toolchain, const build::KernelBuildPlan& plan) {
  Objects objects;
  const std::vector<std::string> no_defines;
  const auto runtime = toolchain.compile(device_sources() / "static_runtime.S", "static_runtime", no_defines);
  // Without the runtime there is no point in compiling kernels, so the list comes back empty. A
  // kernel failure further down returns the runtime object alone.
  if (!runtime) {
    ADD_FAILURE() << runtime.error().message();
    return objects;
  }
  auto runtime_object = zur_elf::read_file_bytes(runtime->object);
  EXPECT_TRUE(runtime_object);
  // An unreadable object is recorded as a failure but still takes its place as an empty entry, so
  // the kernels keep their positions after it.
  objects.push_back(runtime_object.value_or(std::vector<std::uint8_t>{}));
  auto kernels = build::compile_kernel_objects(toolchain, device_sources(), plan.compilations);
  if (!kernels) {
    ADD_FAILURE() << kernels.error().compilation << ": " << kernels.error().message();
    return objects;
  }
  objects.insert(objects.end(), kernels->begin(), kernels->end());
  return objects;
}

std::size_t runs_counted(const fs::path& file) {
  // The script creates the file on its first run, so a missing file means zero runs and is not an
  // error.
  if (!fs::exists(file)) return 0;
  const std::string text = zur_common::testing::read_text(file);
  // Each run appends one line, so three runs leave three newlines and the result is 3.
  return static_cast<std::size_t>(std::ranges::count(text, '\n'));
}

}  // namespace kernel_toolchain
