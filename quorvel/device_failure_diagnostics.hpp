// Where the tiles of a failed or unfinished run stopped, as one bounded text:
// supervisor state counts, then up to 16 tiles in detail (program counter and
// symbol, code and exchange row against the package, registers, exchange
// state, stopped workers).
#pragma once

#include <string>

#include "zur-driver/device.hpp"
#include "zur-package/application.hpp"

namespace quorvel {

// Never fails: read errors become part of the text.
std::string device_failure_diagnostics(const zur_driver::Device& device, const zur_package::Application& application);

}  // namespace quorvel
