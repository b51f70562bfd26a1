/*
 * Captures a callback's log as JSON events, narrows them by exact message text, and checks one
 * event's span list by name.
 */
#include "zur-codegen/tests/package_search_test_support.hpp"

#include "zur-codegen/tests/package_assembly_fixture.hpp"

namespace package_search_test {

using zur_common::testing::JsonValue;

std::vector<JsonValue> events_of(const std::function<void()>& run) {
  return assembly_fixture::json_events("debug", run);
}

std::vector<JsonValue> with_message(const std::vector<JsonValue>& events, const std::string& message) {
  std::vector<JsonValue> found;
  for (const auto& event : events) {
    if (event["fields"]["message"] == message) found.push_back(event);
  }
  return found;
}

bool inside_span(const JsonValue& event, const std::string& name, JsonValue* fields) {
  if (!event.contains("spans")) return false;
  for (const auto& span : event["spans"].elements()) {
    // The first span with this name wins; when none matches, `fields` keeps its old value.
    if (span["name"] == name) {
      if (fields != nullptr) *fields = span["fields"];
      return true;
    }
  }
  return false;
}

}  // namespace package_search_test
