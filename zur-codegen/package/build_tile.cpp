/*
 * Builds a tile's image as one ordered list of segments. The steps depend on each other: the
 * runtime symbols feed the link, the link yields the entry address, and the entry address is
 * encoded into the boot jump. Every piece then goes into a single vector that build_tile owns and
 * moves into the finished image. The first failing step returns its error at once, so a caller
 * gets a whole image or none.
 */
#include "zur-codegen/package/build_tile.hpp"

#include <map>
#include <utility>
#include <vector>

#include "zur-codegen/package/runtime_link.hpp"
#include "zur-codegen/package/runtime_symbols.hpp"
#include "zur-common/checked.hpp"
#include "zur-common/error.hpp"
#include "zur-exchange/exchange_error.hpp"
#include "zur-package/fixed_tile_memory_map.hpp"

namespace zur_codegen::package {

namespace {

// The load of the boot jump carries its operand in the low 20 bits.
constexpr std::uint32_t kBootLoadLimit = 0x100000;
// The low 20 bits are zero, so an entry below kBootLoadLimit can be ORed in without touching the
// bits above: entry 0x4C000 gives the word 0x1904C000.
constexpr std::uint32_t kBootLoadRegister0 = 0x19000000;
constexpr std::uint32_t kBootJumpRegister0 = 0x43000000;
// The loader zero-fills the rest of the runtime state behind these bytes.
constexpr std::size_t kRuntimeStateDataBytes = 4;

// Shifting out the low byte first fixes the byte order whatever the host's own order is:
// 0x1904C000 is appended as 00 C0 04 19.
void append_word_le(std::vector<std::uint8_t>& bytes, std::uint32_t word) {
  for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<std::uint8_t>(word >> shift));
}

// Containers count in std::size_t but a segment's size is 32 bits wide; a larger count becomes an
// error here instead of being cut to its low 32 bits.
std::expected<std::uint32_t, PackageBuildError> size_as_u32(std::size_t size) {
  auto narrowed = zur_common::checked_cast<std::uint32_t>(size);
  if (!narrowed) return std::unexpected(PackageBuildError(IntegerConversionError{}));
  return *narrowed;
}

// Each segment gets its own copy of its slice of the image bytes, so the result doesn't depend on
// the linked image staying alive.
std::expected<void, PackageBuildError> append_linked_segments(std::vector<zur_package::Segment>& segments,
                                                              const zur_elf::LinkedImage& image) {
  for (const zur_elf::LinkedSegment& linked : image.segments) {
    // The order of the two tests matters: the first keeps the subtraction in the second from
    // wrapping below zero. Comparing with the bytes left after the offset also avoids a sum that
    // could overflow. For 100 image bytes, offset 80 with size 20 passes and size 21 does not.
    ZUR_ASSERT(linked.offset <= image.bytes.size() && linked.size <= image.bytes.size() - linked.offset,
               "linked segment lies outside the image bytes");
    auto size = size_as_u32(linked.size);
    if (!size) return std::unexpected(std::move(size.error()));
    const auto first = image.bytes.begin() + static_cast<std::ptrdiff_t>(linked.offset);
    segments.push_back({linked.address, *size, LOADED_CODE_FLAGS,
                        std::vector<std::uint8_t>(first, first + static_cast<std::ptrdiff_t>(linked.size))});
  }
  return {};
}

// Rows in ascending address order, whatever order the program lists them in.
std::expected<void, PackageBuildError> append_exchange_rows(std::vector<zur_package::Segment>& segments,
                                                            const emit::GeneratedProgram& program) {
  // The map both sorts the rows by address and exposes duplicates. Rows are collected here in full
  // before the first one is appended, so a duplicate leaves `segments` as it was.
  std::map<std::uint32_t, std::vector<std::uint8_t>> rows;
  for (const tile::PlacedExchangeRow& row : program.rows) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(row.words.size() * 4);
    for (std::uint32_t word : row.words) append_word_le(bytes, word);
    // try_emplace keeps the row already stored and returns false for a second one at the same
    // address, so neither row silently replaces the other.
    if (!rows.try_emplace(row.address, std::move(bytes)).second) {
      return std::unexpected(invalid("duplicate exchange-row address in one tile program"));
    }
  }
  for (auto& [address, bytes] : rows) {
    auto size = size_as_u32(bytes.size());
    if (!size) return std::unexpected(std::move(size.error()));
    segments.push_back({address, *size, LOADED_CODE_FLAGS, std::move(bytes)});
  }
  return {};
}

}  // namespace

std::expected<zur_package::Segment, PackageBuildError> boot_segment(std::uint32_t entry) {
  // 0xFFFFF is the highest entry that fits. Anything above would spill into the bits of the load
  // word that select the instruction.
  if (entry >= kBootLoadLimit) {
    return std::unexpected(PackageBuildError(zur_exchange::ExchangeError::schedule("setzi operand")));
  }
  // The data starts empty and is filled by the two words below, load before jump, because the jump
  // goes through the register that the load sets.
  zur_package::Segment segment{
      zur_package::RUNTIME_ENTRY_STUB.start, zur_package::RUNTIME_ENTRY_STUB.size(), LOADED_CODE_FLAGS, {}};
  append_word_le(segment.data, kBootLoadRegister0 | entry);
  append_word_le(segment.data, kBootJumpRegister0);
  return segment;
}

std::expected<zur_package::TileImage, PackageBuildError> build_tile(std::uint32_t physical_tile,
                                                                    std::uint32_t logical_tile,
                                                                    const emit::GeneratedProgram& program,
                                                                    std::span<const zur_package::Segment> host_segments,
                                                                    const TileImageContext& context) {
  auto symbols = runtime_symbols(logical_tile, context.code_address, context.host_staging);
  if (!symbols) return std::unexpected(std::move(symbols.error()));
  // A prepared link in the context is reused; otherwise the runtime is linked from the objects
  // alone. Just one branch runs, so moving the symbols in both is sound, and both results are
  // handled the same way below.
  auto linked = context.prepared_link != nullptr
                    ? link_prepared_runtime(*context.prepared_link, context.objects, std::move(*symbols),
                                            context.compilations, context.retained)
                    : link_runtime(context.objects, std::move(*symbols), context.compilations, context.retained);
  if (!linked) return std::unexpected(std::move(linked.error()));

  // The boot jump comes first in the image but can't be built until the link has fixed the entry
  // address.
  auto boot = boot_segment(linked->entry);
  if (!boot) return std::unexpected(std::move(boot.error()));
  std::vector<zur_package::Segment> segments;
  segments.push_back(std::move(*boot));
  if (auto done = append_linked_segments(segments, *linked); !done) return std::unexpected(std::move(done.error()));
  if (auto done = append_exchange_rows(segments, program); !done) return std::unexpected(std::move(done.error()));
  segments.insert(segments.end(), host_segments.begin(), host_segments.end());

  auto code_size = size_as_u32(program.code.size());
  if (!code_size) return std::unexpected(std::move(code_size.error()));
  segments.push_back({context.code_address, *code_size, LOADED_CODE_FLAGS, program.code});
  segments.push_back({zur_package::RUNTIME_STATE.start, zur_package::RUNTIME_STATE.size(), RUNTIME_STATE_FLAGS,
                      std::vector<std::uint8_t>(kRuntimeStateDataBytes, 0)});

  // The image is given the stub's start, where the boot segment was placed, and not linked->entry;
  // the boot jump leads from one to the other.
  return zur_package::TileImage{physical_tile, zur_package::RUNTIME_ENTRY_STUB.start, 0,
                                zur_package::RUNTIME_STATE.start, std::move(segments)};
}

}  // namespace zur_codegen::package
