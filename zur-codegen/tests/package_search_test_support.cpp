#include "zur-codegen/tests/package_search_test_support.hpp"

#include <sstream>

#include "zur-common/log.hpp"

namespace package_search_test {

using zur_common::testing::JsonValue;

std::vector<JsonValue> events_of(const std::function<void()>& run) {
  std::ostringstream sink;
  zur_common::log::Filter filter;
  filter.default_level = zur_common::log::Level::Debug;
  zur_common::log::install({filter, zur_common::log::Format::Json}, &sink);
  run();
  zur_common::log::install({zur_common::log::Filter{}, zur_common::log::Format::Text}, nullptr);
  std::vector<JsonValue> events;
  std::istringstream in(sink.str());
  for (std::string line; std::getline(in, line);) events.push_back(JsonValue::parse(line));
  return events;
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
    if (span["name"] == name) {
      if (fields != nullptr) *fields = span["fields"];
      return true;
    }
  }
  return false;
}

}  // namespace package_search_test
