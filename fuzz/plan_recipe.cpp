// Fuzz target of the plan and recipe forms the search-state checkpoint is
// made of: the text read as an operator plan, as a recipe and as a list of
// each. What reads must write back to text that reads as the same value.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "zur-codegen/mid/operator/plan_json.hpp"
#include "zur-codegen/mid/recipe_json.hpp"
#include "zur-common/json/reader.hpp"
#include "zur-common/json/writer.hpp"

namespace {

namespace json = zur_common::json;

template <class T>
void read_and_round_trip(std::string_view text) {
  auto value = json::read_document<T>(text);
  if (!value) {
    zur_fuzz::check(!value.error().message().empty(), "an error without a message");
    return;
  }
  const std::string written = json::write_document(*value);
  auto again = json::read_document<T>(written);
  if (!again) zur_fuzz::fail("written text that does not read: " + again.error().message() + "\n" + written);
  zur_fuzz::check(*again == *value, "a value that reads back different");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using zur_codegen::mid::baseline::Recipe;
  using zur_codegen::mid::op::OperatorPlan;
  const std::string text(zur_fuzz::as_text(data, size));
  read_and_round_trip<OperatorPlan>(text);
  read_and_round_trip<Recipe>(text);
  read_and_round_trip<std::vector<OperatorPlan>>(text);
  read_and_round_trip<std::vector<Recipe>>(text);
  return 0;
}
