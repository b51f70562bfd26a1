// The instruction decoder of the simulated tile: every word is classified by
// its fields into one family, so the generated code's templates, the debug
// instructions, the hand-written words of the stress programs and the exchange
// plan words are all members without a list of fixed words. Tile execution
// and the debug block share it.
#pragma once

#include <cstdint>

namespace zur_sim::device {

enum class Family : std::uint8_t {
  Invalid,
  Setzi,           // reg b20-23 <- imm b0-19
  AddImmediate,    // dst b20-23 <- src b16-19 + signed imm16
  ShiftLeft,       // dst b20-23 <- src b16-19 << b0-4 (0xA0 in b8-15)
  Load32,          // 0x01: data b16-19 <- [base b20-23 + index b12-15 + 4 x offset b0-11]
  Store32,         // 0x4F: [base + index + 4 x offset] <- data
  Call,            // link b20-23 <- next PC; PC <- b0-19 x 4
  BranchZero,      // PC <- b0-19 x 4 when reg b20-23 is zero
  BranchRegister,  // PC <- reg b20-23 (0x43r00000; 0x43A00000 is Return)
  PutCsr,          // CSR b0-7 <- reg b20-23 (0x43, 0x80 in b8-15)
  GetCsr,          // dst b16-19 <- CSR b0-7 (0x41)
  Sync,            // 0x418000cc: code b0-7
  Checkpoint,      // 0x41801000 + breakpoint
  Delay,           // 0x40A00000 | (n - 1), n - 1 in b0-18
  IdleMarker,      // 0x40C0000k: skip the next k barriers
  PlanWord,        // an exchange send or receive-control word
  NativeEntry,     // the marker word that starts a natively run routine
};

struct Instruction {
  Family family = Family::Invalid;
  std::uint8_t a = 0;  // setzi/shift/add destination, load/store base, call link, brz and branch register, put source
  std::uint8_t b = 0;  // add/shift source, load/store data register, get destination
  std::uint8_t c = 0;  // load/store index register
  // Immediate, target address, word offset in bytes, CSR number, sync code,
  // breakpoint, delay or plan-word cycles, barriers to skip.
  std::uint32_t value = 0;
  std::uint32_t words = 1;  // words the instruction occupies (a paired send takes two)
};

// The word that leads every natively run routine and kernel entry.
inline constexpr std::uint32_t kNativeEntryMarker = 0xD5C0DE01;
inline constexpr std::uint32_t kReturnWord = 0x43A00000;

Instruction decode(std::uint32_t word);

}  // namespace zur_sim::device
