/*
 * Builds the plan words a tile runs for a host copy or an exchange request, and wraps such an
 * operation with opening and closing words. The copy builders let the packet planner cut the copy,
 * then return a program together with the header words it sends. The caller must store those
 * headers at the address it passed in, because the SENDs are built for that address. Assembled
 * programs end with the return word, and the wrappers rely on this: they test for it, drop it and
 * append their own closing.
 */
#include "zur-exchange/host_programs.hpp"

#include "zur-common/checked.hpp"
#include "zur-exchange/encoding/plan_word.hpp"
#include "zur-exchange/failures.hpp"
#include "zur-exchange/host_packets.hpp"

namespace zur_exchange {

namespace {

using encoding::kReturnWord;
using encoding::kSyncWord;

// The largest byte address a SEND operand (18 bits of 4-byte units) reaches.
constexpr std::uint32_t kMaxSendAddress = 0xFFFFC;
// A SEND of two words with send control 3, operand still to be added.
constexpr std::uint32_t kSendTwoWords = 0x78200003;
// Differs from kSendTwoWords in bit 27 and gets no address added; it is used for the header pairs
// after the first, which lie directly behind it.
constexpr std::uint32_t kSendOffTwoWords = 0x70200003;
constexpr std::uint32_t kHostOpen = 0x438080A6;
constexpr std::uint32_t kLocalOpen = 0x438080A0;
constexpr std::uint32_t kTargetSync = 0x41800007;
constexpr std::uint32_t kXreqSync = 0x4180000F;

// Sends the two words at byte address `a` (callers keep it 4-byte aligned).
constexpr std::uint32_t send_two_words_at(std::uint32_t a) { return kSendTwoWords + 2 * a; }

bool ends_with_return(std::span<const std::uint32_t> operation) {
  return !operation.empty() && operation.back() == kReturnWord;
}

// The mask 0x3D keeps tile bits 0 and 2 to 5, so tiles 5 and 7 get the same first word.
std::vector<std::uint32_t> local_prologue(std::uint16_t tile, std::uint32_t sync) {
  return {0x19800600u | (static_cast<std::uint32_t>(tile) & 0x3D), kLocalOpen, sync};
}

// Closes with kTargetSync whatever sync word the prologue was given, so an operation opened with
// kXreqSync still ends with the target sync.
void append_local_epilogue(std::vector<std::uint32_t>& out) {
  out.insert(out.end(), {kTargetSync, 0x19800640u, kLocalOpen, kReturnWord});
}

}  // namespace

std::expected<HostToTileProgram, ExchangeError> assemble_host_to_tile_target_program(std::uint16_t tile,
                                                                                    std::uint32_t aperture_address,
                                                                                    std::uint32_t host_address,
                                                                                    std::uint32_t length,
                                                                                    std::uint32_t header_address) {
  // Planning comes first, so a bad request is reported before a bad header address.
  auto chunks = plan_host_to_tile(tile, aperture_address, host_address, length);
  if (!chunks) return std::unexpected(chunks.error());
  if (header_address % 8 != 0) return host_packet();
  if (header_address > kMaxSendAddress) return fail("send instruction operand");

  HostToTileProgram out;
  // The planner's aperture limits also bound the length, to at most 4,344 words, so the count
  // stays clear of the opening word's upper bits.
  out.program = {0x19800000u | (length >> 2), kHostOpen, send_two_words_at(header_address)};
  // Three packets give one SEND with an address followed by two without.
  for (std::size_t i = 1; i < chunks->size(); ++i) out.program.push_back(kSendOffTwoWords);
  out.program.push_back(kSyncWord);
  out.program.push_back(kReturnWord);
  for (std::size_t i = 0; i < chunks->size(); ++i) {
    const auto& header = (*chunks)[i].header;
    // Only the last packet keeps bits 26 and 27 of its first header word.
    out.headers.push_back(i + 1 == chunks->size() ? header[0] : header[0] & 0xF3FFFFFF);
    out.headers.push_back(header[1]);
  }
  return out;
}

std::expected<TileToHostProgram, ExchangeError> assemble_tile_to_host_target_program(
    std::uint16_t tile, std::uint32_t tile_address, std::uint32_t host_address, std::uint32_t length,
    std::uint32_t header_address, std::uint32_t completion_address) {
  auto chunks = plan_tile_to_host(tile, tile_address, host_address, length);
  if (!chunks) return std::unexpected(chunks.error());
  if (header_address % 8 != 0) return host_packet();

  TileToHostProgram out;
  for (const HostTransferChunk& c : *chunks) out.headers.insert(out.headers.end(), c.header.begin(), c.header.end());
  // The completion pair follows the packet headers at eight bytes per packet: three packets with
  // headers at 0x1000 put it at 0x1018.
  const auto header_bytes = zur_common::checked_mul(static_cast<std::uint32_t>(chunks->size()), 8u);
  const auto completion_header = header_bytes ? zur_common::checked_add(header_address, *header_bytes) : std::nullopt;
  if (!completion_header) return host_packet();
  if (tile > kMaxTile || completion_address % 32 != 0 || completion_address < kHostApertureStart ||
      completion_address >= kHostApertureEnd) {
    return host_packet();
  }
  // A word-packet header for the aperture slot of the completion address. Its second word carries
  // just the pair side, so host address field and unit count are both zero.
  out.headers.push_back(0xCC000200u | ((completion_address - kHostApertureStart) >> 5) |
                        (static_cast<std::uint32_t>(tile) << 15));
  out.headers.push_back((static_cast<std::uint32_t>(tile) & 1) << 31);

  out.program = {0x19800001, kHostOpen};
  std::uint32_t header = header_address;
  for (const HostTransferChunk& c : *chunks) {
    if (header > kMaxSendAddress) return fail("send instruction operand");
    out.program.push_back(send_two_words_at(header));
    const std::uint32_t w = c.length / 4;
    if (c.tile_address > 0xFFFFF || w < 1 || w > encoding::kMaxSendWords) return fail("send instruction operand");
    // Same layout as kSendTwoWords: the word count less one from bit 21, and the address in 4-byte
    // units from bit 3. Sixteen words at 0x40 give 0x79E00083.
    out.program.push_back(0x78000003u | ((w - 1) << 21) | ((c.tile_address & 0xFFFFC) << 1));
    // Every packet of fewer than 18 words occupies 20 cycles.
    if (c.length < 72) out.program.push_back(encoding::delay_word(18 - w));
    header += 8;  // stays below the completion header, which did not overflow
  }
  // The address is a multiple of 8 here, so this admits the same addresses as kMaxSendAddress
  // does.
  if (*completion_header > 0xFFFFF) return fail("send instruction operand");
  // The completion header goes out after the last payload SEND.
  out.program.push_back(send_two_words_at(*completion_header));
  out.program.push_back(kSyncWord);
  out.program.push_back(kReturnWord);
  return out;
}

std::expected<HostXreqProgram, ExchangeError> assemble_host_xreq_program_for_targets(
    std::span<const std::uint16_t> targets, std::uint32_t request_address) {
  if (targets.empty() || request_address % 8 != 0) return host_packet();
  HostXreqProgram out;
  for (std::uint16_t t : targets) {
    if (t > kMaxTile) return host_packet();
    const std::uint32_t row = (static_cast<std::uint32_t>(t) >> 6) & 0x3F;
    // Twice the row plus the pair side; rows from 12 on go to the second word.
    const std::uint32_t bit = 2 * row + ((static_cast<std::uint32_t>(t) >> 1) & 1);
    // Tile 130 has row 2 and pair side 1, so it sets bit 5 of the first word. A target listed
    // twice just sets its bit again.
    if (row < 12) {
      out.target_mask[0] |= 1u << bit;
    } else {
      // Row 12 starts at bit 24, which the added 8 turns into bit 0; tile 834, with row 13 and
      // pair side 1, goes from bit 27 to bit 3.
      out.target_mask[1] |= 1u << ((bit + 8) % 32);
    }
  }
  if (request_address > kMaxSendAddress) return fail("send instruction operand");
  out.program = {send_two_words_at(request_address), kReturnWord};
  return out;
}

std::expected<std::vector<std::uint32_t>, ExchangeError> wrap_host_operation(std::uint16_t tile,
                                                                             std::span<const std::uint32_t> operation,
                                                                             std::uint32_t sync_word) {
  // Also rules out an empty operation, so the end() - 1 below is a valid position.
  if (!ends_with_return(operation)) return fail("host target operation return");
  if (tile > kMaxTile) return host_packet();
  std::vector<std::uint32_t> out = local_prologue(tile, sync_word);
  out.insert(out.end(), operation.begin(), operation.end() - 1);
  append_local_epilogue(out);
  return out;
}

std::expected<std::vector<std::uint32_t>, ExchangeError> wrap_host_xreq_operation(
    std::uint16_t tile, std::span<const std::uint32_t> operation) {
  return wrap_host_operation(tile, operation, kXreqSync);
}

std::expected<std::vector<std::uint32_t>, ExchangeError> wrap_host_target_operation(
    std::uint16_t tile, std::span<const std::uint32_t> operation) {
  return wrap_host_operation(tile, operation, kTargetSync);
}

std::expected<std::vector<std::uint32_t>, ExchangeError> wrap_combined_host_operation(
    std::uint16_t tile, std::span<const std::uint32_t> operation, std::uint32_t request_address) {
  if (!ends_with_return(operation)) return fail("local host operation return");
  // Two leading words and the return are the minimum; with fewer, the two ranges copied below
  // would overlap or run backwards.
  if (operation.size() < 3 || request_address % 8 != 0) return fail("local host operation prefix");
  if (tile > kMaxTile) return host_packet();
  if (request_address > kMaxSendAddress) return fail("send instruction operand");
  std::vector<std::uint32_t> out = local_prologue(tile, kXreqSync);
  out.insert(out.end(), operation.begin(), operation.begin() + 2);
  out.push_back(send_two_words_at(request_address));
  // An operation of a, b, c, return becomes a, b, request, c between prologue and epilogue. With
  // three words this range is empty.
  out.insert(out.end(), operation.begin() + 2, operation.end() - 1);
  append_local_epilogue(out);
  return out;
}

}  // namespace zur_exchange
