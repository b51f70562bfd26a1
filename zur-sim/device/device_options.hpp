// The options of the simulated device's path: "sim:z600" optionally followed
// by comma-separated options. This extends the one device path of the
// simulated device with settings of the simulation itself:
//   threads=N                 tile tasks run on N threads (N >= 1)
//   flip=T@0xADDR^0xMASK      XOR the word at ADDR of physical tile T with MASK
//                             once the tiles are loaded; repeatable
//   completion=label          the runtime's completion stops at its label
//                             (state 3) instead of going inactive
//   scripted                  the protocol tier's scripted tiles
//   fabric=reference          every exchange phase runs on the cycle-stepped
//                             reference engine (by default the fast engine
//                             takes the phases it can run exactly)
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zur_sim::device {

struct WordFlip {
  std::uint16_t tile = 0;
  std::uint32_t address = 0;
  std::uint32_t mask = 0;

  bool operator==(const WordFlip&) const = default;
};

struct DeviceOptions {
  std::optional<std::uint32_t> threads;
  std::vector<WordFlip> flips;
  bool completion_label = false;
  bool scripted = false;
  bool fabric_reference = false;

  bool operator==(const DeviceOptions&) const = default;
};

// The options of a path that the simulated device serves; the error names the
// option that is unknown or malformed.
std::expected<DeviceOptions, std::string> parse_device_options(std::string_view path);

}  // namespace zur_sim::device
