// The exchange row a stopped tile was executing, compared with the package:
// the row as loaded and as found on the device, word by word, and both
// decoded around the program counter, so a corrupted or mis-timed exchange
// can be read off the failure text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "zur-driver/device.hpp"
#include "zur-package/application.hpp"

namespace quorvel {

// "exchangeRow=0x{start}..0x{end} pc=0x{pc} readbackDifferences={} firstDifferences=[...]
// expectedDecode=Ok(...)|Err(...) actualDecode=None|Some(...)", the actual
// decode None when the device holds the package's words. Nothing when no
// "exchange row" debug region of the tile holds the program counter, when that
// region has no segment of exactly its extent, or when the device read fails.
std::optional<std::string> compare_exchange_row(const zur_driver::Device& device,
                                                const zur_package::Application& application,
                                                const zur_package::TileImage& image, std::uint16_t tile,
                                                std::uint32_t pc);

}  // namespace quorvel
