// The codes a tile reports through its debug block: the exception of a context
// (bits 4-7 of its status word) and the tile's exchange receive error (bits
// 27-29 of debug word 0).
#pragma once

#include <cstdint>
#include <string_view>

#include "zur-common/debug.hpp"

namespace zur_driver {

enum class TileException : std::uint8_t {
  None = 0,
  RetirementBreak,
  PatchedBreak0,
  PatchedBreak1,
  BreakOnSync,
  FloatingPoint,
  MemoryConflict,
  InvalidExchangeConfiguration,
  InvalidMemoryAddress,
  InvalidOperand,
  InvalidProgramCounter,
  DataBreak,
  InvalidInstruction,
  ExchangeError,
  MemoryError,
  InstructionBreak,
};

// The exception held in bits 4-7 of a context status word.
TileException tile_exception_of_status(std::uint32_t status);
// "TEXCPT_NONE", "TEXCPT_RBRK", ...
std::string_view display_name(TileException e);
// The variant name.
void write_debug(zur_common::DebugWriter& w, TileException e);

enum class TileExchangeReceiveError : std::uint8_t {
  None = 0,
  InstructionClash,
  InstructionFetchClash,
  Address,
  Workers,
  DataBreak,
  Configuration,
  Modification,
};

void write_debug(zur_common::DebugWriter& w, TileExchangeReceiveError e);

}  // namespace zur_driver

template <>
struct fmt::formatter<zur_driver::TileException> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(zur_driver::TileException e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(zur_driver::display_name(e), ctx);
  }
};
