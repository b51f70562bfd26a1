// Shared helpers of the build driver's tests: the JSON events a piece of code
// logs (fields as their debug text, spans by name), and a compute graph with a
// repeat for the proposal and search tests.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "zur-common/testing/json_value.hpp"

namespace package_search_test {

// Every event `run` logs at debug level and above, as parsed JSON lines; the
// default writer is back afterwards.
std::vector<zur_common::testing::JsonValue> events_of(const std::function<void()>& run);

// The events whose message is `message`, in order.
std::vector<zur_common::testing::JsonValue> with_message(const std::vector<zur_common::testing::JsonValue>& events,
                                                         const std::string& message);

// Whether `event` was emitted inside a span named `name`; its fields then go to `fields`.
bool inside_span(const zur_common::testing::JsonValue& event, const std::string& name,
                 zur_common::testing::JsonValue* fields = nullptr);

}  // namespace package_search_test
