// Shared pieces of the fusion and rewrite tests: a compact text of an
// operation list and a capture of the debug events of one call.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "zur-codegen/mid/mid_operation.hpp"

namespace fusion_test {

namespace zm = zur_codegen::mid;

std::string ids(std::span<const zm::MidValueId> values);

// "Add [0, 1] -> [2]", "Copy [2] -> [3]", "Convert(DirectRetile) [7] -> [8]", "Repeat".
std::vector<std::string> steps(std::span<const zm::MidOperation> operations);

// The text lines `run` logs at debug level and above for `target`.
std::string captured(const std::string& target, const std::function<void()>& run);

}  // namespace fusion_test
