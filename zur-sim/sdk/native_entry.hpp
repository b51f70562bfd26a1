// How the stand-in compiler marks every routine and kernel entry so that the
// simulated device can recognise it at a call target and run it natively.
//
// An entry starts with three words:
//   word 0  kNativeEntryMarker (a word no encoder of ours emits)
//   word 1  address of the entry's name, a NUL-terminated text
//   word 2  address of the object's build descriptor: NUL-terminated texts, the
//           source file name and then every "-D"/"-O" argument of the
//           compilation in command-line order, ended by an empty text
// The texts lie in the object's ".rodata.zur.native" section; both addresses
// are 32-bit data relocations (type 4), so they hold tile addresses once linked.
#pragma once

#include <cstdint>

namespace zur_sim::sdk {

inline constexpr std::uint32_t kNativeEntryMarker = 0xD5C0DE01;
inline constexpr std::uint32_t kNativeEntryHeaderWords = 3;
inline constexpr const char* kNativeTextSection = ".rodata.zur.native";

}  // namespace zur_sim::sdk
