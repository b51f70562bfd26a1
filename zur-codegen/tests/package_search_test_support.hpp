// Shared helpers of the build driver's tests: the JSON events a piece of code
// logs (fields as their debug text, spans by name), and a compute graph with a
// repeat for the proposal and search tests.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "zur-common/log.hpp"

namespace package_search_test {

// Every event `run` logs at debug level and above, as parsed JSON lines; the
// default writer is back afterwards.
inline std::vector<nlohmann::json> events_of(const std::function<void()>& run) {
  std::ostringstream sink;
  zur_common::log::Filter filter;
  filter.default_level = zur_common::log::Level::Debug;
  zur_common::log::install({filter, zur_common::log::Format::Json}, &sink);
  run();
  zur_common::log::install({zur_common::log::Filter{}, zur_common::log::Format::Text}, nullptr);
  std::vector<nlohmann::json> events;
  std::istringstream in(sink.str());
  for (std::string line; std::getline(in, line);) events.push_back(nlohmann::json::parse(line));
  return events;
}

// The events whose message is `message`, in order.
inline std::vector<nlohmann::json> with_message(const std::vector<nlohmann::json>& events,
                                                const std::string& message) {
  std::vector<nlohmann::json> found;
  for (const auto& event : events) {
    if (event["fields"]["message"] == message) found.push_back(event);
  }
  return found;
}

// Whether `event` was emitted inside a span named `name`; its fields then go to `fields`.
inline bool inside_span(const nlohmann::json& event, const std::string& name, nlohmann::json* fields = nullptr) {
  if (!event.contains("spans")) return false;
  for (const auto& span : event["spans"]) {
    if (span["name"] == name) {
      if (fields != nullptr) *fields = span["fields"];
      return true;
    }
  }
  return false;
}

}  // namespace package_search_test
