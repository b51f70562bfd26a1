// The runner of "siglip-attention-benchmark": times the projected attention
// blocks on the device and checks their output.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <iosfwd>
#include <optional>

#include "zur-codegen/package/compiled_package.hpp"
#include "zur-common/error.hpp"
#include "zur-package/application.hpp"
#include "zur-runtime/runtime.hpp"

namespace quorvel {

// The value every output element must take after `blocks` blocks of a model
// `width` wide fed with ones and weights of 1 / width.
float projected_attention_expected_value(std::uint32_t width, std::int32_t blocks);

std::expected<void, zur_common::Error> run_projected_attention_benchmark(
    zur_runtime::Runtime& runtime, const zur_package::Application& application,
    const zur_codegen::package::CompiledPackage& compiled, std::uint32_t blocks, std::uint32_t heads,
    std::uint64_t clock_hz, std::uint64_t timeout_seconds, const std::optional<std::filesystem::path>& profile,
    std::ostream& out, std::ostream& err);

}  // namespace quorvel
