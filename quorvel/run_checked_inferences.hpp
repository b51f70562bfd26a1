// The initialize-then-N-runs loop of one host session with a caller-supplied
// input per call and a caller-supplied check of every call's output: the
// weights go up once, then the "run" call runs as often as the package was
// built for, and every tile must have completed after the last call.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <iosfwd>
#include <span>
#include <string>
#include <vector>

#include "zur-common/error.hpp"
#include "zur-driver/device.hpp"
#include "zur-package/application.hpp"
#include "zur-runtime/runtime.hpp"

namespace quorvel {

// How a run learns what state the device's tiles are in: the completion
// check (every tile finished within the timeout in seconds) and the text of
// the failure diagnostics printed or attached when a step fails.
struct DeviceChecks {
  std::function<std::expected<void, zur_common::Error>(const zur_driver::Device&, const zur_package::Application&,
                                                       std::uint64_t timeout_seconds)>
      completion;
  std::function<std::string(const zur_driver::Device&, const zur_package::Application&)> diagnostics;
};

// Gets the zero-based call index; returns that call's packed input bytes.
using InferenceInputBuilder = std::function<std::expected<std::vector<std::uint8_t>, zur_common::Error>(std::uint32_t)>;
// Gets the zero-based call index and the call's collected output bytes; it
// records what it finds and never stops the loop.
using InferenceOutputCheck = std::function<void(std::uint32_t, std::span<const std::uint8_t>)>;

// Returns the last call's output bytes. Errors, each before anything later
// happens: "package has no run call", "requested {} inference calls, but the
// package was built for {}" (both before a session is opened), the session's
// and the calls' errors unchanged (a failed start or run invocation first
// prints "startFailureDiagnostics={}" or "runFailureDiagnostics={}" on `err`),
// the input builder's error, and a failed completion check under the context
// "deviceFailureDiagnostics={}".
std::expected<std::vector<std::uint8_t>, zur_common::Error> run_checked_inferences(
    zur_runtime::Runtime& runtime, const zur_package::Application& application, std::span<const std::uint8_t> weights,
    const InferenceInputBuilder& input_builder, const InferenceOutputCheck& output_check, std::uint64_t timeout_seconds,
    std::uint32_t calls, const DeviceChecks& checks, std::ostream& err);

}  // namespace quorvel
