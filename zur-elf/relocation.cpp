/*
 * Range-checks a relocation value by its type's rule and writes it little-endian into the image
 * bytes. The switch on the type sends whole-byte forms straight to `store`, while forms that share
 * a 32-bit word with other bits go through `merge`, which reads the word, swaps the masked bits
 * and writes it back. Each test comes before the write, so a failed call returns a link error and
 * leaves the bytes as they were.
 */
#include "zur-elf/relocation.hpp"

#include <fmt/format.h>

namespace zur_elf {
namespace {

ElfError unrepresentable(std::uint32_t type, std::uint64_t shown) {
  return ElfError::link(fmt::format("unrepresentable relocation type {} value 0x{:x}", type, shown));
}

// The subtraction runs only once `offset` is known not to exceed the size, so it cannot wrap;
// `offset + width` could, for a huge offset.
bool inside(std::span<std::uint8_t> bytes, std::size_t offset, std::size_t width) {
  return offset <= bytes.size() && bytes.size() - offset >= width;
}

// Bits above `width` bytes are dropped silently, so callers must check the range first.
std::expected<void, ElfError> store(std::span<std::uint8_t> bytes, std::size_t offset, std::uint64_t value,
                                    std::size_t width) {
  if (!inside(bytes, offset, width)) return std::unexpected(ElfError::link("relocation outside section"));
  for (std::size_t i = 0; i < width; ++i) bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
  return {};
}

std::expected<std::uint32_t, ElfError> read_u32(std::span<std::uint8_t> bytes, std::size_t offset) {
  if (!inside(bytes, offset, 4)) return std::unexpected(ElfError::link("relocation outside section"));
  std::uint32_t w = 0;
  for (std::size_t i = 0; i < 4; ++i) w |= static_cast<std::uint32_t>(bytes[offset + i]) << (8 * i);
  return w;
}

// Replaces the bits of `mask` in the word at `offset` by `field`.
std::expected<void, ElfError> merge(std::span<std::uint8_t> bytes, std::size_t offset, std::uint32_t mask,
                                    std::uint32_t field) {
  auto w = read_u32(bytes, offset);
  if (!w) return std::unexpected(w.error());
  // Word 0xABC12345 with mask 0xFFFFF and field 0x42 becomes 0xABC00042.
  return store(bytes, offset, (*w & ~mask) | (field & mask), 4);
}

// Types 14 to 16: a 16-bit count of `unit`-byte units.
std::expected<void, ElfError> scaled16(std::span<std::uint8_t> bytes, std::size_t offset, std::uint32_t type,
                                       std::uint64_t v, std::uint64_t unit) {
  // A misaligned value is reported as it stands, one out of range as its unit count. With unit 8,
  // 0x7FFF8 is the largest accepted and stores 0xFFFF.
  if (v % unit != 0) return std::unexpected(unrepresentable(type, v));
  if (v / unit > 0xFFFF) return std::unexpected(unrepresentable(type, v / unit));
  return store(bytes, offset, v / unit, 2);
}

// Types 7 and 8: a word address in the low `bits` bits of the existing word.
std::expected<void, ElfError> word_field(std::span<std::uint8_t> bytes, std::size_t offset, std::uint32_t type,
                                         std::uint64_t v, unsigned bits) {
  if (v % 4 != 0) return std::unexpected(unrepresentable(type, v));
  // Compared in 64 bits, so the narrowing below loses nothing. For 18 bits the last address
  // accepted is 0xFFFFC.
  if (v / 4 >= (std::uint64_t{1} << bits)) return std::unexpected(unrepresentable(type, v / 4));
  return merge(bytes, offset, (std::uint32_t{1} << bits) - 1, static_cast<std::uint32_t>(v / 4));
}

}  // namespace

std::expected<void, ElfError> apply_relocation(std::span<std::uint8_t> bytes, std::size_t offset, std::uint32_t type,
                                               std::uint64_t v, std::uint32_t base) {
  switch (type) {
    // Succeeds without looking at the offset, even one outside the bytes.
    case 0:
      return {};
    case 1:
      if (v > 0xFF || offset >= bytes.size()) return std::unexpected(unrepresentable(type, v));
      return store(bytes, offset, v, 1);
    case 2:
      if (v > 0xFFFF) return std::unexpected(unrepresentable(type, v));
      return store(bytes, offset, v, 2);
    case 3:
      if (v >= (1u << 20)) return std::unexpected(unrepresentable(type, v));
      return merge(bytes, offset, 0xFFFFF, static_cast<std::uint32_t>(v));
    case 4:
      if (v > 0xFFFFFFFF) return std::unexpected(unrepresentable(type, v));
      return store(bytes, offset, v, 4);
    case 5:
      return store(bytes, offset, v, 8);
    case 6: {
      // Must precede the unsigned subtraction, which would wrap to a huge distance. Base 0x1000
      // and value 0x1010 store 4.
      if (v < base) return std::unexpected(unrepresentable(type, v));
      std::uint64_t d = v - base;
      if (d % 4 != 0) return std::unexpected(unrepresentable(type, d));
      if (d / 4 > 0xFFFF) return std::unexpected(unrepresentable(type, d / 4));
      return store(bytes, offset, d / 4, 2);
    }
    case 7:
      return word_field(bytes, offset, type, v, 18);
    case 8:
      return word_field(bytes, offset, type, v, 19);
    case 9: {
      if (v % 4 != 0 || v < base) return std::unexpected(unrepresentable(type, v));
      std::uint64_t d = v - base;
      // Below 0x40000 bytes the word count fits the 16 bits split up next.
      if (d >= 0x40000) return std::unexpected(unrepresentable(type, d / 4));
      auto w = static_cast<std::uint32_t>(d / 4);
      // The low 12 bits stay in place and the upper 4 move to bits 16 to 19, leaving bits 12 to 15
      // of the word alone: count 0x1234 becomes field 0x10234.
      return merge(bytes, offset, 0x000F0FFF, (w & 0xFFF) | ((w >> 12 & 0xF) << 16));
    }
    case 14:
      return scaled16(bytes, offset, type, v, 8);
    case 15:
      return scaled16(bytes, offset, type, v, 16);
    case 16:
      return scaled16(bytes, offset, type, v, 32);
    case 17:
      if (v >= (1u << 21)) return std::unexpected(unrepresentable(type, v));
      return merge(bytes, offset, 0x1FFFFF, static_cast<std::uint32_t>(v));
    default:
      // Types 10 to 13 end here too.
      return std::unexpected(ElfError::link(fmt::format("unknown ZUR relocation {}", type)));
  }
}

}  // namespace zur_elf
