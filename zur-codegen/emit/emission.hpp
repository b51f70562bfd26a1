// The working state of one tile's emission: the code words, the data blocks
// to place after the code, the rows to write beside it and what the passes
// need to address code and symbols. Each emission owns one; nothing is
// shared between emissions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "zur-codegen/emit/codegen_error.hpp"
#include "zur-codegen/emit/generated_program.hpp"
#include "zur-codegen/emit/instruction_words.hpp"
#include "zur-codegen/emit/runtime_routines.hpp"
#include "zur-codegen/emit/tile_code.hpp"
#include "zur-codegen/tile/placed_exchange_row.hpp"

namespace zur_codegen::emit {

// Words placed after the code; the setzi at `placeholder` loads their
// address into `reg` once it is known.
struct PendingDataBlock {
  std::size_t placeholder = 0;
  std::uint8_t reg = 0;
  std::vector<std::uint32_t> words;
};

// Where a step is encoded: at the top level or in a repeat body, with the
// repeat's pointers and count and, when its body holds sampled steps, the
// frame slot that is nonzero in the first iteration only.
struct StepContext {
  bool in_repeat = false;
  std::size_t pointers = 0;
  std::uint32_t count = 0;
  std::optional<std::uint32_t> sample_flag_slot;
};

struct Emission {
  const SymbolTable& symbols;
  std::uint32_t code_base = 0;
  std::uint16_t tile = 0;
  // Looked up once, when some exchange step is active.
  std::optional<std::uint32_t> worker_barrier;

  TileCode code;
  std::vector<PendingDataBlock> blocks;
  std::vector<tile::PlacedExchangeRow> rows;
  std::vector<WordRange> inline_data;

  // SRAM address of the next word.
  std::expected<std::uint32_t, CodegenError> next_address() const;
  // Calls the runtime routine in its call form.
  std::expected<void, CodegenError> call_routine(RuntimeRoutine routine);
  // Appends a brz to address 0 and returns its index, to be patched with
  // `patch_branch` once the target is known.
  std::size_t branch_placeholder(BranchRegister reg);
  // Points the brz at `index` to the next word.
  std::expected<void, CodegenError> patch_branch(std::size_t index, BranchRegister reg);
  // Decrements frame slot 0 and jumps back to `loop_start` until it reaches
  // 0; execution then continues after the jump.
  std::expected<void, CodegenError> count_down_and_loop(std::uint32_t loop_start);
};

}  // namespace zur_codegen::emit
