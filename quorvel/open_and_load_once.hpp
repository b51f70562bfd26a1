// Opens the device, replays its configuration capture and loads the package
// onto it, once per run and without retry.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "zur-package/application.hpp"
#include "zur-runtime/runtime.hpp"
#include "zur-runtime/runtime_error.hpp"

namespace quorvel {

// The device is closed again when loading fails.
std::expected<zur_runtime::Runtime, zur_runtime::RuntimeError> open_and_load_once(
    std::string_view device_path, std::span<const std::uint8_t> configuration,
    const zur_package::Application& application, std::span<const std::uint8_t> bootloader, std::uint32_t initial_mark);

}  // namespace quorvel
