/*
 * Parses the simulated device's path into options, stopping at the first bad one with an error
 * that quotes it. The path must be the base alone or the base, a comma and a comma-separated list,
 * which one loop cuts from the front. Numbers and word flips go through small helpers that return
 * nullopt on any malformed text, which the loop turns into the error.
 */
#include "zur-sim/device/device_options.hpp"

#include <charconv>

#include <fmt/format.h>

#include "zur-common/debug.hpp"
#include "zur-driver/backend.hpp"
#include "zur-sim/device/tile.hpp"

namespace zur_sim::device {
namespace {

// The debug block addresses tiles below this.
constexpr std::uint32_t kTileLimit = 5120;

// Accepts only text that is a number to its last character and fits 32 bits: "12x" stops early at
// the x, and "4294967296" parses into the 64-bit value but exceeds the limit.
std::optional<std::uint64_t> parse_number(std::string_view text, int base) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc{} || end != text.data() + text.size() || value > 0xFFFFFFFF) return std::nullopt;
  return value;
}

std::optional<std::uint32_t> parse_hex(std::string_view text) {
  // The prefix is checked and cut off here because from_chars does not take "0x" in base 16.
  if (!text.starts_with("0x") && !text.starts_with("0X")) return std::nullopt;
  auto value = parse_number(text.substr(2), 16);
  if (!value) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

// T@0xADDR^0xMASK with a word address inside tile SRAM.
std::optional<WordFlip> parse_flip(std::string_view text) {
  auto at = text.find('@');
  auto caret = text.find('^');
  if (at == std::string_view::npos || caret == std::string_view::npos || caret < at) return std::nullopt;
  auto tile = parse_number(text.substr(0, at), 10);
  auto address = parse_hex(text.substr(at + 1, caret - at - 1));
  auto mask = parse_hex(text.substr(caret + 1));
  // The tile limit also keeps the narrowing to 16 bits below lossless.
  if (!tile || *tile >= kTileLimit || !address || !mask || *address % 4 != 0 || !TileMemory::contains(*address, 4)) {
    return std::nullopt;
  }
  return WordFlip{static_cast<std::uint16_t>(*tile), *address, *mask};
}

}  // namespace

std::expected<DeviceOptions, std::string> parse_device_options(std::string_view path) {
  const std::string_view base = zur_driver::SIMULATED_DEVICE_PATH;
  if (!path.starts_with(base)) return std::unexpected(fmt::format("device path {} is not the simulated device", zur_common::debug_string(std::string(path))));
  std::string_view rest = path.substr(base.size());
  DeviceOptions options;
  if (rest.empty()) return options;
  // Rejects a longer name that merely begins with the base, such as "sim:z600x".
  if (rest.front() != ',') return std::unexpected(fmt::format("device path {} is not the simulated device", zur_common::debug_string(std::string(path))));
  rest.remove_prefix(1);
  while (true) {
    auto comma = rest.find(',');
    // Without a further comma this takes the whole rest. A trailing or doubled comma yields an
    // empty option, which ends as unknown.
    std::string_view option = rest.substr(0, comma);
    if (option == "scripted") {
      options.scripted = true;
    } else if (option == "fabric=reference") {
      options.fabric_reference = true;
    } else if (option == "completion=label") {
      options.completion_label = true;
    } else if (option.starts_with("threads=")) {
      auto threads = parse_number(option.substr(8), 10);
      if (!threads || *threads == 0) return std::unexpected(fmt::format("malformed device option {}", zur_common::debug_string(std::string(option))));
      // A repeated threads option overwrites the earlier one, while flips accumulate in path
      // order.
      options.threads = static_cast<std::uint32_t>(*threads);
    } else if (option.starts_with("flip=")) {
      auto flip = parse_flip(option.substr(5));
      if (!flip) return std::unexpected(fmt::format("malformed device option {}", zur_common::debug_string(std::string(option))));
      options.flips.push_back(*flip);
    } else {
      return std::unexpected(fmt::format("unknown device option {}", zur_common::debug_string(std::string(option))));
    }
    if (comma == std::string_view::npos) return options;
    rest.remove_prefix(comma + 1);
  }
}

}  // namespace zur_sim::device
