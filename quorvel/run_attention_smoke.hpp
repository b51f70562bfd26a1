// The runner of "attention-smoke": one attention operation over four heads of
// width 72 (17 query rows, 19 key and value rows per head) fed with seeded
// Gaussian inputs, checked against a single-precision softmax-attention
// reference computed on the host. It needs no compiled package: it packs the
// inputs shard by shard straight into the bindings, knowing how each shard
// orders its elements, and reads the output in the canonical layout the
// compiler normalises every operation result into.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zur-common/error.hpp"
#include "zur-package/application.hpp"
#include "zur-runtime/runtime.hpp"

namespace quorvel {

struct AttentionSmokeInputs {
  // The query, key and value images, one after another.
  std::vector<std::uint8_t> image;
  // The query row groups each head's rows are spread over.
  std::uint32_t groups = 0;
};

// Errors: "attention package has no {} binding", "attention query has no
// populated shards", "binding {} has a non-F16 slice", "binding has no
// slices", "out of range integral type conversion attempted", and the storage
// coordinate maps' errors.
std::expected<AttentionSmokeInputs, zur_common::Error> attention_smoke_inputs(
    const zur_package::Application& application);

// Compares "output.0" of the output image with the host reference and returns
// the report line. The output is read as the compiler lays it out: F16 or F32
// by the binding's precision, its slices in order each holding a run of whole
// query rows for all four heads, row-major over [4, rows, 72]; together they
// must hold the 17 rows. Errors: "attention package has no output.0 binding",
// "attention output precision {} is neither f16 nor f32", "attention output
// has no slices", "attention output slice {} of {} bytes does not hold whole
// query rows of {} bytes", "attention output row count overflow",
// "attention output slices hold {} query rows; expected 17", "attention
// output slice {} exceeds host output" for a read past the output image, and
// "FlashAttention numerical verification failed: ...".
std::expected<std::string, zur_common::Error> check_attention_smoke_output(
    const zur_package::Application& application, std::span<const std::uint8_t> output);

// Prints one report line on success; writes the cycle profile when a path is given.
std::expected<void, zur_common::Error> run_attention_smoke(zur_runtime::Runtime& runtime,
                                                           const zur_package::Application& application,
                                                           std::uint64_t clock_hz, std::uint64_t timeout_seconds,
                                                           const std::optional<std::filesystem::path>& profile,
                                                           std::ostream& out, std::ostream& err);

}  // namespace quorvel
