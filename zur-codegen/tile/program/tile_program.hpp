// What one tile runs after boot, before it is encoded into machine words:
// exchange phases, calls of kernels and runtime routines, counted repeats
// with pointers that advance per iteration, and diagnostic checkpoints.
// The record and the few it holds sit in program/, below the tile lowering:
// kernel materialisation builds steps and the lowering calls it, so neither
// includes the other's directory back. The inline namespace keeps the names
// in `zur_codegen::tile`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "zur-codegen/tile/program/exchange_step.hpp"
#include "zur-codegen/tile/program/tile_address.hpp"

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::tile::inline program {

struct TileStep;

// A call of a kernel or runtime routine: `output` in register 2, the
// operands from register 3 on, the arguments after them.
struct ComputeStep {
  // Never empty.
  std::string symbol;
  std::vector<TileAddress> operands;
  std::vector<std::uint32_t> arguments;
  // A copy's destination, or the address kernel materialisation gives.
  TileAddress output;

  friend bool operator==(const ComputeStep&, const ComputeStep&) = default;
};

struct RepeatStep {
  // (base, stride): pointer i holds base + k × stride in iteration k.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pointers;
  std::vector<TileStep> body;
  // At least 1.
  std::uint32_t count = 1;

  friend bool operator==(const RepeatStep&, const RepeatStep&) = default;
};

struct CheckpointStep {
  std::uint32_t index = 0;
  // 0 or 1.
  std::uint8_t breakpoint = 0;

  friend bool operator==(const CheckpointStep&, const CheckpointStep&) = default;
};

struct TileStep {
  std::variant<ExchangeStep, ComputeStep, RepeatStep, CheckpointStep> value;
  // SRAM addresses where the code stores the cycle counter just before the
  // step begins and just after it ends; only cycle profiling sets them.
  std::optional<std::uint32_t> start_sample;
  std::optional<std::uint32_t> end_sample;

  friend bool operator==(const TileStep&, const TileStep&) = default;
};

struct TileProgram {
  std::vector<TileStep> steps;
  std::uint16_t tile = 0;

  friend bool operator==(const TileProgram&, const TileProgram&) = default;
};

// `Compute { symbol: "copy_u64", ... }`, `Repeat { ... }`, `Checkpoint { index: 3, breakpoint: 0 }`;
// a step prints its variant and then its samples: `TileStep { step: ..., start_sample: None, end_sample: None }`.
void write_debug(zur_common::DebugWriter& w, const ComputeStep& step);
void write_debug(zur_common::DebugWriter& w, const RepeatStep& step);
void write_debug(zur_common::DebugWriter& w, const CheckpointStep& step);
void write_debug(zur_common::DebugWriter& w, const TileStep& step);
void write_debug(zur_common::DebugWriter& w, const TileProgram& program);

}  // namespace zur_codegen::tile::program
