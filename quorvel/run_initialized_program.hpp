// The device step every graph runner ends in: one host session that sends the
// weights with "initialize" (when the package has weights), runs "run" once
// with the inputs, collects the output image and checks that every tile
// finished.
#pragma once

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <span>
#include <vector>

#include "zur-common/error.hpp"
#include "zur-package/application.hpp"
#include "zur-runtime/runtime.hpp"

namespace quorvel {

// Returns the output image. Failures of the start and of "run" first print
// their diagnostics on `err`; a failed completion check carries them as its
// context.
std::expected<std::vector<std::uint8_t>, zur_common::Error> run_initialized_program(
    zur_runtime::Runtime& runtime, const zur_package::Application& application, std::span<const std::uint8_t> weights,
    std::span<const std::uint8_t> inputs, std::uint64_t timeout_seconds, std::ostream& err);

}  // namespace quorvel
