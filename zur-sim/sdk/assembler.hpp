// The assembling stage of the stand-in compiler: turns preprocessed routine
// declarations into a ZUR relocatable object, one section per routine, each
// entry led by the native-entry header (see native_entry.hpp).
//
// Statements, one per line:
//   routine NAME          begins a global routine in section ".text.NAME"
//   end                   ends it
//   label NAME            a local label, emitted as the symbol "ROUTINE.NAME"
//   global_label NAME     a global label
//   call TARGET           call word, relocation type 8
//   branch_zero TARGET    branch if register 0 is zero, relocation type 8
//   jump TARGET           load register 0 (relocation type 3) and jump through it
//   setzi mR, VALUE       load a 20-bit immediate or symbol (relocation type 3)
//   word VALUE            a 32-bit data word or symbol address (relocation type 4)
//   return                the return word
// A TARGET or VALUE ".NAME" names a local label of the current routine.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "zur-sim/sdk/preprocessor.hpp"

namespace zur_sim::sdk {

struct AssembledObject {
  std::vector<std::uint8_t> bytes;
  std::vector<std::string> defined;    // global symbols, in definition order
  std::vector<std::string> undefined;  // referenced symbols, in first-use order
};

// `descriptor` is the build descriptor's texts (source file name, then the
// define arguments); `file_name` names the STT_FILE symbol.
std::expected<AssembledObject, std::string> assemble(const std::vector<SourceLine>& lines, const std::string& file_name,
                                                     const std::vector<std::string>& descriptor);

}  // namespace zur_sim::sdk
