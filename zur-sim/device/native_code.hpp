// The words a native entry holds behind its three header words, exactly as the
// stand-in compiler emits them, and the check that runs before the device runs
// an entry natively. A native run stands for these words and for those of the
// routines they call: a tile whose entry, or a routine it reaches, holds any
// other word stops at the first such word in execution order, with the
// exception executing that word raises.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zur-driver/tile_exception.hpp"
#include "zur-sim/device/tile_memory.hpp"

namespace zur_sim::device {

// Byte offset of the first word behind a native entry's header.
inline constexpr std::uint32_t kNativeBody = 12;

// One word of a native entry's body.
struct CodeWord {
  enum class Kind : std::uint8_t {
    Exact,        // the word `value`
    Setzi,        // a setzi into register `value` of a relocated symbol: any immediate
    Data,         // a relocated data word: any value
    Entry,        // a relocated data word holding the address of a native entry, whose body is checked too
    LabelSetzi,   // a setzi into register 0 of the entry's own address plus `value`
    LabelBranch,  // a branch on register 0 being zero to the entry's own address plus `value`
    Call,         // a call linking r10 to the native entry named `callee`, whose body is checked too
  };
  Kind kind = Kind::Exact;
  std::uint32_t value = 0;
  std::string callee{};
};

using NativeCode = std::vector<CodeWord>;

namespace code {
CodeWord exact(std::uint32_t word);
CodeWord return_word();
CodeWord setzi(std::uint8_t reg);
CodeWord data();
CodeWord entry();
CodeWord label_setzi(std::uint32_t offset);
CodeWord label_branch(std::uint32_t offset);
CodeWord call(std::string callee);
// The two words of a jump through register 0 to a relocated symbol.
std::vector<CodeWord> jump();
// The two words of a jump through register 0 to the entry's own label at `offset`.
std::vector<CodeWord> jump_to_label(std::uint32_t offset);
}  // namespace code

// A word that breaks its entry's code: where the tile stops, and why.
struct CodeFault {
  std::uint32_t address = 0;
  zur_driver::TileException exception = zur_driver::TileException::None;
  std::string reason;
};

// The body of the native entry at `entry`, named `name`, when the device knows it.
using BodyOf = std::optional<NativeCode> (*)(const TileMemory& memory, std::uint32_t entry, std::string_view name);

// Checks the body of the entry at `entry` against `code`, following every
// call and entry word into the body `body_of` gives for the routine there.
std::optional<CodeFault> check_native_code(const TileMemory& memory, std::uint32_t entry, std::string_view name,
                                           std::span<const CodeWord> code, BodyOf body_of);

// The name of the native entry at `entry`: the NUL-terminated text its second
// word points at, of at most 256 bytes, inside SRAM. Valid until the memory is
// cleared.
std::optional<std::string_view> native_name_at(const TileMemory& memory, std::uint32_t entry);

}  // namespace zur_sim::device
