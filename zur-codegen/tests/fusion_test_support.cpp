/*
 * Renders operation lists as short strings and collects the log text of one call, so that tests
 * can compare plain text. Each operation becomes a line built from the alternative its kind holds,
 * followed by its input and result ids. The capture installs a debug filter with a string stream,
 * runs the call, and installs a default filter without a stream before the text is returned.
 */
#include "zur-codegen/tests/fusion_test_support.hpp"

#include <functional>
#include <span>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "zur-codegen/mid/mid_operation.hpp"
#include "zur-common/debug.hpp"
#include "zur-common/log.hpp"

namespace fusion_test {

std::string ids(std::span<const zm::MidValueId> values) {
  std::string text = "[";
  // The separator goes before each entry but the first, so an empty span gives "[]".
  for (std::size_t i = 0; i < values.size(); ++i) text += (i ? ", " : "") + std::to_string(values[i].index);
  return text + "]";
}

std::vector<std::string> steps(std::span<const zm::MidOperation> operations) {
  std::vector<std::string> lines;
  for (const zm::MidOperation& operation : operations) {
    std::string name;
    if (const auto* step = std::get_if<zm::primitive::Primitive>(&operation.kind.value)) {
      if (const auto* compute = std::get_if<zm::primitive::Primitive::Compute>(&step->value)) {
        name = zur_common::debug_string(compute->kernel);
      } else {
        name = std::holds_alternative<zm::primitive::Primitive::Copy>(step->value) ? "Copy" : "Sum";
      }
    } else if (const auto* plan = std::get_if<zm::op::ConversionPlan>(&operation.kind.value)) {
      name = "Convert(" + zur_common::debug_string(plan->strategy) + ")";
    } else if (std::holds_alternative<zm::MidRepeat>(operation.kind.value)) {
      // A repeat is listed by name alone; its ids and body are left out.
      lines.push_back("Repeat");
      continue;
    } else {
      name = "Operator";
    }
    lines.push_back(name + " " + ids(operation.inputs) + " -> " + ids(operation.results));
  }
  return lines;
}

std::string captured(const std::string& target, const std::function<void()>& run) {
  static std::ostringstream sink;
  // The static stream outlives a call, so text from an earlier capture is cleared first.
  sink.str("");
  zur_common::log::install({*zur_common::log::Filter::parse(target + "=debug"), zur_common::log::Format::Text}, &sink);
  run();
  zur_common::log::install({zur_common::log::Filter{}, zur_common::log::Format::Text}, nullptr);
  return sink.str();
}

}  // namespace fusion_test
