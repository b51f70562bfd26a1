// A fixture directory's "manifest.json": the parameters' tensor descriptors
// and one case per run call, each with its host inputs and its expected
// output. Read as a generic tree; keys other than "parameters", "cases" and
// those of a case are never looked at.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>

#include "quorvel/reference_fixture/json_value.hpp"
#include "zur-common/error.hpp"

namespace quorvel::reference_fixture {

// The manifest of `fixture`, whose "cases" array holds exactly `calls`
// cases. Errors: those of `read_json_file`, "fixture has no cases" (no
// array), "fixture has {} cases; set --reference-inferences accordingly".
std::expected<JsonValue, zur_common::Error> read_manifest(const std::filesystem::path& fixture, std::uint32_t calls);

// The cases of a manifest `read_manifest` accepted.
const JsonValue::Array& manifest_cases(const JsonValue& manifest);

}  // namespace quorvel::reference_fixture
