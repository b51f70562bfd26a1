// The runner of "attention-smoke": feeds the attention graph closed-form
// inputs and checks its output against the values they must give.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <iosfwd>
#include <optional>

#include "zur-common/error.hpp"
#include "zur-package/application.hpp"
#include "zur-runtime/runtime.hpp"

namespace quorvel {

// Prints one report line on success; writes the cycle profile when a path is given.
std::expected<void, zur_common::Error> run_attention_smoke(zur_runtime::Runtime& runtime,
                                                           const zur_package::Application& application,
                                                           std::uint64_t clock_hz, std::uint64_t timeout_seconds,
                                                           const std::optional<std::filesystem::path>& profile,
                                                           std::ostream& out, std::ostream& err);

}  // namespace quorvel
