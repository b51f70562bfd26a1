/*
 * Maps the codes packed into a tile's debug words to enum values and names, through tables indexed
 * by the code.
 */
#include "zur-driver/tile_exception.hpp"

#include <array>

namespace zur_driver {
namespace {

struct ExceptionNames {
  std::string_view debug;
  std::string_view display;
};

// The order must match the enumerators of TileException, since the code is the index: 13 gives
// ExchangeError and TEXCPT_EXERR.
constexpr std::array<ExceptionNames, 16> kExceptionNames{{
    {"None", "TEXCPT_NONE"},
    {"RetirementBreak", "TEXCPT_RBRK"},
    {"PatchedBreak0", "TEXCPT_PBRK0"},
    {"PatchedBreak1", "TEXCPT_PBRK1"},
    {"BreakOnSync", "TEXCPT_BOS"},
    {"FloatingPoint", "TEXCPT_FP"},
    {"MemoryConflict", "TEXCPT_CONFLICT"},
    {"InvalidExchangeConfiguration", "TEXCPT_EXCONF"},
    {"InvalidMemoryAddress", "TEXCPT_INVALID_ADDR"},
    {"InvalidOperand", "TEXCPT_INVALID_OP"},
    {"InvalidProgramCounter", "TEXCPT_INVALID_PC"},
    {"DataBreak", "TEXCPT_DBRK"},
    {"InvalidInstruction", "TEXCPT_INVALID_INSTR"},
    {"ExchangeError", "TEXCPT_EXERR"},
    {"MemoryError", "TEXCPT_MEMERR"},
    {"InstructionBreak", "TEXCPT_IBRK"},
}};

constexpr std::array<std::string_view, 8> kReceiveErrorNames{
    "None", "InstructionClash", "InstructionFetchClash", "Address", "Workers", "DataBreak", "Configuration",
    "Modification"};

}  // namespace

// 0xD0 >> 4 is 13, ExchangeError; the other status bits are masked off.
TileException tile_exception_of_status(std::uint32_t status) { return static_cast<TileException>((status >> 4) & 0xF); }

// The mask keeps the index within the 16 entries even for a value cast from outside the
// enumerators.
std::string_view display_name(TileException e) { return kExceptionNames[static_cast<std::size_t>(e) & 0xF].display; }

void write_debug(zur_common::DebugWriter& w, TileException e) {
  w.unit(kExceptionNames[static_cast<std::size_t>(e) & 0xF].debug);
}

void write_debug(zur_common::DebugWriter& w, TileExchangeReceiveError e) {
  w.unit(kReceiveErrorNames[static_cast<std::size_t>(e) & 0x7]);
}

}  // namespace zur_driver
