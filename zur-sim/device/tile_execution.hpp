// Execution of tile code on a simulated tile: the supervisor's instructions,
// fetched from SRAM at every step because code is patched at run time, and
// the debug instructions the host executes on any context, both through the
// one decoder. A step touches only its own tile.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "zur-driver/tile_exception.hpp"
#include "zur-sim/device/cycle_costs.hpp"
#include "zur-sim/device/instruction.hpp"
#include "zur-sim/device/tile.hpp"

namespace zur_sim::device {

namespace host_link {
struct HostSpace;
}

struct ExecutionSettings {
  // Stop at the runtime's completion label (state 3) instead of going inactive.
  bool completion_label = false;
  std::uint64_t runaway_limit = kRunawayInstructions;
  // The attached host pages the host link reads and writes.
  const host_link::HostSpace* host_space = nullptr;
};

// Code runs from the two executable regions; call and branch targets must be
// word-aligned and below this bound.
inline constexpr std::uint32_t kTargetLimit = 0x200000;
bool executable_address(std::uint32_t address);

// Registers as instructions see them: register 15 reads zero and ignores writes.
std::uint32_t read_register(const TileContext& context, std::uint8_t r);
void write_register(TileContext& context, std::uint8_t r, std::uint32_t value);

// Executes a register, memory or CSR instruction on `context` of `tile`; the
// exception it raises, if any. Other families are not data instructions:
// InvalidInstruction.
std::optional<zur_driver::TileException> execute_data_instruction(Tile& tile, TileContext& context,
                                                                  const Instruction& instruction);

// Stops the supervisor with an exception at `program_counter` and records the fault.
void raise_tile_fault(Tile& tile, std::uint16_t index, zur_driver::TileException exception,
                      std::uint32_t program_counter, std::string reason);

// Executes one instruction (or one native routine) of a runnable supervisor.
void step_tile(Tile& tile, std::uint16_t index, const ExecutionSettings& settings);

// Runs the supervisor until it blocks: at a barrier, stopped, completed,
// faulted or parked.
void run_tile(Tile& tile, std::uint16_t index, const ExecutionSettings& settings);

// Runs the supervisor for at most `instructions` steps; whether it can still run.
bool run_tile_slice(Tile& tile, std::uint16_t index, const ExecutionSettings& settings, std::uint64_t instructions);

bool tile_can_run(const Tile& tile);

}  // namespace zur_sim::device
