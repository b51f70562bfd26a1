// Captures what a piece of code logs, for tests that check events by text.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zur_common::testing {

// The text lines `run` logs under the filter directives `filter` (as
// SPDLOG_LEVEL takes them), each from its level on: the timestamp is dropped
// so that lines compare exactly. Logging is reset to its default afterwards.
std::vector<std::string> logged_events(std::string_view filter, const std::function<void()>& run);
// The same lines as one text, each ending in a line break.
std::string logged_text(std::string_view filter, const std::function<void()>& run);

}  // namespace zur_common::testing
