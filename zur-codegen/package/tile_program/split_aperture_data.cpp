/*
 * Cuts each data piece at the two aperture borders. What lies outside is copied straight into
 * `local`, while what lies inside is only noted per tile until all pieces have been seen, because
 * a block's bounds depend on all of its parts. The noted parts are then merged into one
 * word-aligned block per tile.
 */
#include "zur-codegen/package/tile_program/split_aperture_data.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <utility>

#include "zur-common/checked.hpp"
#include "zur-package/fixed_tile_memory_map.hpp"

namespace zur_codegen::package::tile_program {

namespace {

// Blocks are copied as whole words.
constexpr std::uint32_t kApertureBlockAlignment = 4;

// Borrows its bytes from the caller's piece, so it must not outlive the input data; blocks are
// built before the split returns.
struct AperturePart {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  const std::uint8_t* bytes = nullptr;
};

// Requires `start` and `end` to lie within the piece, in that order; the bounds are tile
// addresses, not offsets.
TileProgramData slice_of(const TileProgramData& piece, std::uint32_t start, std::uint32_t end) {
  const auto first = piece.bytes.begin() + (start - piece.address);
  return {std::vector<std::uint8_t>(first, first + (end - start)), start, piece.tile};
}

// Needs at least one part, since the bounds start from the first; a tile enters the map only
// together with a part.
TileProgramData aperture_block(std::uint16_t tile, const std::vector<AperturePart>& parts) {
  std::uint32_t low = parts.front().start;
  std::uint32_t high = parts.front().end;
  for (const AperturePart& part : parts) {
    low = std::min(low, part.start);
    high = std::max(high, part.end);
  }
  // Aperture ends lie at or below its end, a multiple of 4: rounding up cannot overflow.
  low -= low % kApertureBlockAlignment;
  // The outer remainder keeps an aligned end unchanged: an end of 5 gains 3 and becomes 8, while 8
  // gains 4 % 4 = 0.
  high += (kApertureBlockAlignment - high % kApertureBlockAlignment) % kApertureBlockAlignment;
  TileProgramData block{std::vector<std::uint8_t>(high - low, 0), low, tile};
  // Input order matters here, as a later part overwrites an earlier one where they overlap.
  for (const AperturePart& part : parts) {
    std::copy(part.bytes, part.bytes + (part.end - part.start), block.bytes.begin() + (part.start - low));
  }
  return block;
}

}  // namespace

std::expected<ApertureSplit, PackageBuildError> split_aperture_data(std::span<const TileProgramData> data) {
  using zur_package::HOST_EXCHANGE_APERTURE;
  ApertureSplit split;
  std::map<std::uint16_t, std::vector<AperturePart>> aperture;
  for (const TileProgramData& piece : data) {
    auto length = zur_common::checked_cast<std::uint32_t>(piece.bytes.size());
    if (!length) return std::unexpected(PackageBuildError(IntegerConversionError{}));
    auto end = zur_common::checked_add(piece.address, *length);
    if (!end) return std::unexpected(PackageBuildError::invalid("tile data range overflow"));
    const std::uint32_t start = piece.address;

    // With an aperture from 100 to 200, a piece at 90 with 120 bytes gives 90 to 100 below, 100 to
    // 200 inside and 200 to 210 above. The strict comparisons drop any part that comes out empty.
    const std::uint32_t below_end = std::min(*end, HOST_EXCHANGE_APERTURE.start);
    if (start < below_end) split.local.push_back(slice_of(piece, start, below_end));
    const std::uint32_t inside_start = std::max(start, HOST_EXCHANGE_APERTURE.start);
    const std::uint32_t inside_end = std::min(*end, HOST_EXCHANGE_APERTURE.end);
    if (inside_start < inside_end) {
      aperture[piece.tile].push_back({inside_start, inside_end, piece.bytes.data() + (inside_start - start)});
    }
    const std::uint32_t above_start = std::max(start, HOST_EXCHANGE_APERTURE.end);
    if (above_start < *end) split.local.push_back(slice_of(piece, above_start, *end));
  }
  for (const auto& [tile, parts] : aperture) split.blocks.push_back(aperture_block(tile, parts));
  return split;
}

}  // namespace zur_codegen::package::tile_program
