// The ZUR relocation types: how a relocation value is checked and stored into
// the image bytes. Types 6 and 9 are relative to the relocation base; every
// other type stores the absolute value or a scaled form of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "zur-elf/elf_error.hpp"

namespace zur_elf {

// Patches `bytes` at `offset` for relocation `type` with `value`; the value
// tests come first, then the store must lie inside the bytes.
std::expected<void, ElfError> apply_relocation(std::span<std::uint8_t> bytes, std::size_t offset, std::uint32_t type,
                                               std::uint64_t value, std::uint32_t relocation_base);

}  // namespace zur_elf
