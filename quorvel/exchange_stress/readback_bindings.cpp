/*
 * Describes expected spans as u32 outputs for the host and serializes words into bytes, with four
 * bytes per word in both.
 */
#include "quorvel/exchange_stress/readback_bindings.hpp"

#include <fmt/format.h>

#include "quorvel/integer_conversion.hpp"

namespace quorvel::exchange_stress {

std::expected<std::vector<zur_package::Binding>, zur_common::Error> readback_bindings(
    std::span<const ExpectedSpan> spans, const zur_exchange::Topology& topology) {
  std::vector<zur_package::Binding> bindings;
  for (std::size_t i = 0; i < spans.size(); ++i) {
    const ExpectedSpan& span = spans[i];
    // The shape entry is 32 bits wide; a word count that does not convert fails the whole call and
    // no bindings are returned.
    auto count = convert_integer<std::uint32_t>(span.words.size());
    if (!count) return std::unexpected(count.error());
    const auto physical = topology.physical(span.tile);
    if (!physical) return std::unexpected(zur_common::chain_of(zur_exchange::ExchangeError::tile(span.tile)));
    // The 4ULL factor makes the byte length 64-bit: 0x40000000 words give 0x100000000 bytes, where
    // a 32-bit product would wrap to 0.
    bindings.push_back(zur_package::Binding{
        .name = fmt::format("exchange-result-{}", i),
        .precision = "u32",
        .shape = {*count},
        .slices = {zur_package::RegionSlice{
            .tile = *physical, .address = span.address, .host_offset = 0, .length = 4ULL * *count}}});
  }
  return bindings;
}

std::vector<std::uint8_t> word_bytes(std::span<const std::uint32_t> words) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(4 * words.size());
  for (const std::uint32_t w : words) {
    // Shifting fixes the order whatever the host's endianness: 0x11223344 becomes 44 33 22 11.
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<std::uint8_t>(w >> shift));
  }
  return bytes;
}

}  // namespace quorvel::exchange_stress
