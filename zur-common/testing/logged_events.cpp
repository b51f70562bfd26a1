/*
 * Runs code with logging pointed at a string buffer, then cuts the captured text into lines
 * without their timestamps.
 */
#include "zur-common/testing/logged_events.hpp"

#include <sstream>

#include "zur-common/log.hpp"

namespace zur_common::testing {

std::vector<std::string> logged_events(std::string_view filter, const std::function<void()>& run) {
  std::ostringstream sink;
  log::install({*log::Filter::parse(filter), log::Format::Text}, &sink);
  run();
  // Takes logging off the local sink before that is destroyed.
  log::install({log::Filter{}, log::Format::Text}, nullptr);
  std::vector<std::string> events;
  std::istringstream lines(sink.str());
  for (std::string line; std::getline(lines, line);) {
    // Skips the first word and the blanks after it: "T  INFO x" becomes "INFO x".
    const std::size_t level = line.find_first_not_of(' ', line.find(' '));
    events.push_back(line.substr(level));
  }
  return events;
}

std::string logged_text(std::string_view filter, const std::function<void()>& run) {
  std::string text;
  for (const std::string& line : logged_events(filter, run)) text += line + "\n";
  return text;
}

}  // namespace zur_common::testing
