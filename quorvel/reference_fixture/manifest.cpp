/*
 * Loads a fixture's manifest tree and refuses it unless the number of cases equals the number of
 * run calls, which lets later code index the cases by call number. The accessor repeats the lookup
 * and relies on that check having passed.
 */
#include "quorvel/reference_fixture/manifest.hpp"

#include <fmt/format.h>

#include "quorvel/reference_fixture/read_json_file.hpp"

namespace quorvel::reference_fixture {

std::expected<JsonValue, zur_common::Error> read_manifest(const std::filesystem::path& fixture, std::uint32_t calls) {
  using zur_common::Error;
  auto manifest = read_json_file(fixture / "manifest.json");
  if (!manifest) return std::unexpected(std::move(manifest).error());
  // The pointer refers into `manifest`, so it is used only before the tree is moved out below.
  const JsonValue::Array* cases = JsonRef(*manifest)["cases"].array();
  if (cases == nullptr) return std::unexpected(Error::msg("fixture has no cases"));
  if (cases->size() != calls) {
    return std::unexpected(
        Error::msg(fmt::format("fixture has {} cases; set --reference-inferences accordingly", cases->size())));
  }
  return std::move(*manifest);
}

const JsonValue::Array& manifest_cases(const JsonValue& manifest) {
  const JsonValue::Array* cases = JsonRef(manifest)["cases"].array();
  ZUR_ASSERT(cases != nullptr, "a checked manifest has its cases");
  return *cases;
}

}  // namespace quorvel::reference_fixture
