// The machine words generated tile code is made of, one encoder per word
// template. An operand outside its field fails with the word's label as an
// exchange schedule error ("setzi operand", "call operand", ...), so code
// emission only composes these and never builds a word by hand.
#pragma once

#include <cstdint>
#include <expected>

#include "zur-codegen/emit/codegen_error.hpp"

namespace zur_codegen::emit {

// Jump through register 0, after a setzi of the target into it.
inline constexpr std::uint32_t kJumpWord = 0x43000000;
// Writes zero (register 15) into exchange control register 0xA7.
inline constexpr std::uint32_t kZeroA7Word = 0x43F080A7;
// Marks a tile that does not take part in an exchange, before its Sync 1.
inline constexpr std::uint32_t kIdleMarkerWord = 0x40C00000;
inline constexpr std::uint32_t kSync1Word = 0x41800001;
inline constexpr std::uint32_t kSync3Word = 0x41800003;
// The last word of every exchange row.
inline constexpr std::uint32_t kReturnWord = 0x43A00000;
// Largest frame slot a ld32 or st32 reaches.
inline constexpr std::uint32_t kMaxFrameSlot = 4095;
// Largest chunk of an address offset or pointer stride added at once.
inline constexpr std::uint32_t kMaxAddChunk = 0x7FFF;

// The register field of a call word, which names the return register the
// callee uses: 10 for kernels, exchange rows and the cycle sample; 9 for the
// runtime's patch, repeat and host routines; 7 for the worker barrier.
enum class CallForm : std::uint8_t { Field10, Field9, Field7 };

// The register a brz tests.
enum class BranchRegister : std::uint8_t { R0, R2 };

// The exchange control registers generated code writes from register 8.
enum class ControlRegister : std::uint8_t { A0, A1, A3, A4, A6, A7 };

// Load immediate, one word: the register (at most 15) and an immediate below
// 0x100000. "setzi operand".
std::expected<std::uint32_t, CodegenError> setzi_word(std::uint8_t reg, std::uint32_t immediate);

// Shift the register left by 12, the middle word of a 3-word setzi.
// "setzi operand" for a register above 15.
std::expected<std::uint32_t, CodegenError> shift_left_12_word(std::uint8_t reg);

// Add an immediate of at most 0xFFFF to a register (at most 15); 0xFFFF
// subtracts one. "add immediate operand".
std::expected<std::uint32_t, CodegenError> add_immediate_word(std::uint8_t reg, std::uint32_t immediate);

// Move the stack pointer (register 11) down by `bytes` (at most 0x8000; the
// immediate is -bytes & 0xFFFC) or back up by `bytes` (at most 0x7FFF).
// "add immediate operand".
std::expected<std::uint32_t, CodegenError> reserve_frame_word(std::uint32_t bytes);
std::expected<std::uint32_t, CodegenError> release_frame_word(std::uint32_t bytes);

// ld32: load frame slot `slot` (at most 4095) into the register (at most 15).
// "ld32 operand".
std::expected<std::uint32_t, CodegenError> load_slot_word(std::uint8_t reg, std::uint32_t slot);

// st32: store register 0 into frame slot `slot` (at most 4095). "st32 operand".
std::expected<std::uint32_t, CodegenError> store_slot_word(std::uint32_t slot);

// Call a byte address: a multiple of 4 below 0x200000. "call operand".
std::expected<std::uint32_t, CodegenError> call_word(CallForm form, std::uint32_t target);

// Branch to a byte address (a multiple of 4 below 0x200000) when the
// register is zero. "brz operand".
std::expected<std::uint32_t, CodegenError> branch_if_zero_word(BranchRegister reg, std::uint32_t target);

// Write register 8 into the exchange control register.
std::uint32_t control_write_word(ControlRegister reg);

// A diagnostic checkpoint; with `breakpoint` the tile stops there.
std::uint32_t checkpoint_word(bool breakpoint);

}  // namespace zur_codegen::emit
