// Loads a `.env` file into the process environment at start-up.
#pragma once

#include <filesystem>
#include <optional>

namespace zur_common {

// Finds ".env" in `start` (default: the working directory) or the nearest
// parent holding one and sets its variables in file order; variables already
// set keep their values. Stops at the first line it cannot parse, keeping what
// it took before. Every failure is ignored. Returns the file read, if any.
std::optional<std::filesystem::path> load_dotenv(const std::optional<std::filesystem::path>& start = std::nullopt);

}  // namespace zur_common
