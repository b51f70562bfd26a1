// One simulated tile holding kernel objects the way a package does: the
// compilations a kernel build plan names, compiled from device/ by the
// stand-in compiler and linked, then called with the generated code's compute
// call form (r2 the output, r3.. the pointers and scalars, a call through
// r10). The compiler's build plan and storage maps serve the tests as oracles.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "zur-codegen/kernel/build/kernel_build_plan.hpp"
#include "zur-elf/link.hpp"
#include "zur-sim/device/tests/hand_package.hpp"
#include "zur-sim/device/tile.hpp"
#include "zur-sim/device/tile_execution.hpp"
#include "zur-sim/sdk/zurcc_command.hpp"

namespace zur_sim::device::testing {

inline constexpr std::uint32_t kKernelCaller = 0x5C000;
inline constexpr std::uint32_t kKernelCode = 0x5D000;

// Compiles every compilation from device/ and links them, keeping all their symbols.
inline zur_elf::LinkedImage link_kernels(const std::vector<zur_codegen::kernel::build::KernelCompilation>& compilations) {
  std::vector<std::vector<std::uint8_t>> objects;
  std::vector<std::string> retained;
  for (const auto& c : compilations) {
    std::vector<std::string> arguments{"--target", "zur21"};
    arguments.insert(arguments.end(), c.defines.begin(), c.defines.end());
    arguments.push_back((std::filesystem::path(ZUR_HAND_PACKAGE_SOURCE_DIR) / "device" / c.source).native());
    arguments.insert(arguments.end(), {"-o", "unused"});
    auto command = sdk::parse_zurcc_command(arguments);
    if (!command) fail_fixture("command of " + c.name + ": " + command.error());
    auto archive = sdk::compile(*command);
    if (!archive) fail_fixture("compiling " + c.name + ": " + archive.error());
    objects.push_back(std::move(archive->object));
    retained.insert(retained.end(), c.symbols.begin(), c.symbols.end());
  }
  zur_elf::LinkOptions options;
  options.regions = {{kKernelCode, 0x60000}};
  options.retained_symbols = retained;
  if (!retained.empty()) options.entry = retained.front();
  options.absolute_symbols = {{"tarnwick_static_worker_stack_base", 0x580E0}};
  options.relocation_base = 0x4C000;
  auto linked = zur_elf::link(objects, options);
  if (!linked) fail_fixture("linking kernels: " + linked.error().message());
  return *linked;
}

// A tile whose SRAM holds the linked kernels.
struct KernelTile {
  std::unique_ptr<Tile> tile = std::make_unique<Tile>();
  zur_elf::LinkedImage image;

  explicit KernelTile(zur_elf::LinkedImage linked) : image(std::move(linked)) {
    for (const auto& segment : image.segments) {
      tile->memory.write(segment.address, std::span(image.bytes).subspan(segment.offset, segment.size));
    }
  }

  std::uint32_t symbol(const std::string& name) const { return image.symbols.at(name); }

  void put(std::uint32_t address, std::span<const std::uint8_t> bytes) { tile->memory.write(address, bytes); }
  std::vector<std::uint8_t> get(std::uint32_t address, std::size_t bytes) const {
    std::vector<std::uint8_t> out(bytes);
    tile->memory.read(address, out);
    return out;
  }

  // Runs the compute call of `kernel` with r2, r3, ... = `registers`: one
  // setzi per register, the call word, then the kernel. The cycles it took.
  std::uint64_t call(const std::string& kernel, const std::vector<std::uint32_t>& registers) {
    Code code{kKernelCaller};
    for (std::size_t i = 0; i < registers.size(); ++i) code.setzi(static_cast<std::uint32_t>(2 + i), registers[i]);
    code.call(symbol(kernel));
    code.word(0x40C00000);
    for (std::size_t i = 0; i < code.words.size(); ++i) {
      tile->memory.store32(kKernelCaller + 4 * static_cast<std::uint32_t>(i), code.words[i]);
    }
    TileContext& s = tile->supervisor();
    s.state = 1;
    s.program_counter = kKernelCaller;
    tile->run = TileRun::Runnable;
    const std::uint64_t before = tile->cycles;
    return_address = code.here() - 4;
    for (int guard = 0; guard < 64 && tile_can_run(*tile) && s.program_counter != return_address; ++guard) {
      step_tile(*tile, 0, ExecutionSettings{});
    }
    return tile->cycles - before;
  }

  // Whether the last call came back behind its call word, the tile still running.
  bool returned() const { return tile_can_run(*tile) && tile->supervisor().program_counter == return_address; }
  std::uint32_t return_address = 0;

  const std::vector<TileFault>& faults() const { return tile->new_faults; }
};

// The kernel build plan's compilations for `inventory`.
inline zur_codegen::kernel::build::KernelBuildPlan kernel_plan(zur_codegen::kernel::specialization::KernelInventory inventory) {
  auto plan = zur_codegen::kernel::build::KernelBuildPlan::from_inventory(std::move(inventory));
  if (!plan) fail_fixture("kernel plan: " + plan.error().message());
  return *plan;
}

}  // namespace zur_sim::device::testing
