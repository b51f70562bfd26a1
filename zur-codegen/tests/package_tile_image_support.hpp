// The stand-in runtime and the kernels of a small plan, compiled once per
// test program by the stand-in SDK (into a private kernel cache), with the
// tile image context that links them as package assembly does.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kernel_toolchain_support.hpp"
#include "zur-codegen/kernel/build/kernel_build_plan.hpp"
#include "zur-codegen/kernel/specialization/kernel_inventory.hpp"
#include "zur-codegen/package/tile_image_context.hpp"
#include "zur-common/testing/fake_sdk.hpp"
#include "zur-common/testing/scratch.hpp"
#include "zur-elf/toolchain.hpp"

namespace tile_image_support {

struct LinkInputs {
  zur_common::testing::ScratchDir scratch;
  zur_codegen::kernel::build::KernelBuildPlan plan;
  kernel_toolchain::Objects objects;
  std::vector<std::string> retained = kernel_toolchain::kRuntimeRoutines;
};

// Compiled on first use; a failed compilation fails the calling test.
inline const LinkInputs& link_inputs() {
  static const std::unique_ptr<LinkInputs> inputs = [] {
    auto made = std::make_unique<LinkInputs>();
    zur_common::testing::EnvOverride cache("ZUR_KERNEL_CACHE", (made->scratch.path() / "cache").native());
    zur_codegen::kernel::specialization::KernelInventory inventory;
    inventory.symbols = {"fill_zero_u64", "gelu_f8", "add_f16"};
    auto plan = zur_codegen::kernel::build::KernelBuildPlan::from_inventory(inventory);
    EXPECT_TRUE(plan);
    if (plan) made->plan = std::move(*plan);
    const zur_elf::Toolchain toolchain = zur_elf::Toolchain::from_sdk(zur_common::testing::built_sdk());
    made->objects = kernel_toolchain::compile_plan(toolchain, made->plan);
    EXPECT_EQ(made->objects.size(), made->plan.compilations.size() + 1);
    return made;
  }();
  return *inputs;
}

inline zur_codegen::package::TileImageContext context(std::uint32_t code_address, std::uint32_t host_staging) {
  const LinkInputs& inputs = link_inputs();
  return {inputs.objects, inputs.plan.compilations, inputs.retained, code_address, host_staging};
}

}  // namespace tile_image_support
