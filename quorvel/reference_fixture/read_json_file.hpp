// A JSON file read whole into a generic value tree: the fixture manifest and
// the calibration file are read this way.
#pragma once

#include <expected>
#include <filesystem>

#include "quorvel/reference_fixture/json_value.hpp"
#include "zur-common/error.hpp"

namespace quorvel::reference_fixture {

// Errors: the system's error for a file that cannot be read, the JSON
// layer's errors and a repeated key (`parse_json_value`).
std::expected<JsonValue, zur_common::Error> read_json_file(const std::filesystem::path& path);

}  // namespace quorvel::reference_fixture
