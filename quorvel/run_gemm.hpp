// The runner of "gemm-smoke" and "batched-gemm-smoke": one-hot left rows pick
// rows of a right matrix of exactly representable values, so the device
// output must equal the expected values exactly.
#pragma once

#include <cstdint>
#include <expected>
#include <iosfwd>

#include "zur-codegen/package/compiled_package.hpp"
#include "zur-common/error.hpp"
#include "zur-package/application.hpp"
#include "zur-runtime/runtime.hpp"

namespace quorvel {

// Prints "gemmNumericalChecks={} numericalTest=PASS" on `out` when every
// element matches.
std::expected<void, zur_common::Error> run_gemm(zur_runtime::Runtime& runtime,
                                                const zur_package::Application& application,
                                                const zur_codegen::package::CompiledPackage& compiled,
                                                std::uint64_t timeout_seconds, std::ostream& out, std::ostream& err);

}  // namespace quorvel
