// One tile's SRAM 0x4C000..0xE8000 as private reserved memory: the kernel
// hands out a zeroed page on the first touch, so untouched memory reads as
// zero and costs nothing, and a load is a block copy into it. A tile's memory
// is either a mapping of its own or its page-aligned share of a device's
// reservation (sram_reservation.hpp): tiles executed on different threads
// never share a page, and one tile's memory is touched by one thread at a time.
// A tile's memory counts the pages its writes make present, each once, in
// the device's SramGrowth.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "zur-package/fixed_tile_memory_map.hpp"

namespace zur_sim::device {

class SramGrowth;

class TileMemory {
 public:
  static constexpr std::uint32_t kBase = zur_package::TILE_MEMORY_BASE;
  static constexpr std::uint32_t kEnd = zur_package::TILE_MEMORY_END;
  static constexpr std::uint32_t kBytes = kEnd - kBase;

  static bool contains(std::uint32_t address, std::uint32_t bytes) {
    return address >= kBase && address <= kEnd && bytes <= kEnd - address;
  }

  // Reserves a mapping of its own; only its touched pages take memory.
  // Throws std::bad_alloc when the system refuses the mapping.
  TileMemory();
  // The kBytes at `base` (page-aligned, zero or given back), owned by whoever
  // reserved them and outliving this memory, its new pages taken from
  // `growth` (when given) before they are written.
  static TileMemory borrowed(std::uint8_t* base, SramGrowth* growth = nullptr);
  ~TileMemory();
  TileMemory(TileMemory&& other) noexcept;
  TileMemory& operator=(TileMemory&& other) noexcept;
  TileMemory(const TileMemory&) = delete;
  TileMemory& operator=(const TileMemory&) = delete;

  // Accesses of `bytes` (2 or 4) at an aligned address inside SRAM; nullopt or
  // false otherwise. Every write below throws zur_common::MemoryShortfall,
  // writing nothing, when the growth refuses a page it makes present.
  std::optional<std::uint32_t> load(std::uint32_t address, std::uint32_t bytes) const;
  bool store(std::uint32_t address, std::uint32_t bytes, std::uint32_t value);
  std::optional<std::uint32_t> load32(std::uint32_t address) const { return load(address, 4); }
  bool store32(std::uint32_t address, std::uint32_t value) { return store(address, 4, value); }

  // Byte ranges; the caller has checked `contains`.
  void write(std::uint32_t address, std::span<const std::uint8_t> bytes);
  void read(std::uint32_t address, std::span<std::uint8_t> out) const;
  // The bytes themselves, valid until the next `clear` or move; the caller has
  // checked `contains`.
  std::span<const std::uint8_t> view(std::uint32_t address, std::uint32_t bytes) const;
  // The same bytes to write in place, so that a caller filling them (a
  // kernel's output, a host packet) needs no buffer of its own to copy from.
  std::span<std::uint8_t> mutable_view(std::uint32_t address, std::uint32_t bytes);

  // Hints that [address, address + bytes) is about to be written whole: its
  // pages are made present in one call rather than each on its first store.
  // The bytes are unchanged; the caller has checked `contains`.
  void prepare_write(std::uint32_t address, std::uint32_t bytes);

  // Back to all zeros, returning the touched pages.
  void clear();

 private:
  // Pages of at least 4 KiB: a bit each.
  static constexpr std::size_t kPageWords = (kBytes / 4096 + 63) / 64;

  TileMemory(std::uint8_t* base, SramGrowth* growth) : base_(base), growth_(growth) {}
  std::uint8_t* at(std::uint32_t address) const { return base_ + (address - kBase); }
  // Takes the pages of [address, address + bytes) that no write of this
  // memory made present yet from the growth; bytes > 0.
  void make_present(std::uint32_t address, std::uint32_t bytes) {
    if (growth_ != nullptr) count_new_pages(address, bytes);
  }
  void count_new_pages(std::uint32_t address, std::uint32_t bytes);

  std::uint8_t* base_ = nullptr;
  // Whether `base_` is this memory's own mapping, unmapped with it.
  bool owned_ = false;
  SramGrowth* growth_ = nullptr;
  // The pages taken from the growth so far, one bit each.
  std::array<std::uint64_t, kPageWords> present_{};
};

// The bytes of the pages that `bytes` from the start of a tile's SRAM span:
// what filling them takes (each tile's SRAM starts on a page).
std::uint64_t sram_pages_bytes(std::uint64_t bytes);

}  // namespace zur_sim::device
