// Golden-file comparison shared by every component's tests. With
// ZUR_UPDATE_GOLDEN=1 in the environment the file is rewritten instead of
// compared, so an intended change to an output is one run plus a reviewed diff.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "zur-common/testing/scratch.hpp"

namespace zur_common::testing {

inline bool updating_golden_files() {
  const char* update = std::getenv("ZUR_UPDATE_GOLDEN");
  return update != nullptr && std::string(update) == "1";
}

// Compares `actual` with the file at `path`. Golden texts can be single lines
// of many kilobytes, so a mismatch names its line and byte and shows a window
// around it rather than both whole texts.
inline void expect_golden(const std::filesystem::path& path, const std::string& actual) {
  if (updating_golden_files()) {
    write_text(path, actual);
    return;
  }
  ASSERT_TRUE(std::filesystem::exists(path)) << path << " is missing; run with ZUR_UPDATE_GOLDEN=1 to write it";
  const std::string golden = read_text(path);
  if (actual == golden) return;
  std::size_t at = 0;
  while (at < actual.size() && at < golden.size() && actual[at] == golden[at]) ++at;
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(golden.begin(), golden.begin() + at, '\n'));
  const std::size_t from = at < 80 ? 0 : at - 80;
  ADD_FAILURE() << path << " differs at line " << line << ", byte " << at << "\n  golden: …" << golden.substr(from, 200)
                << "\n  now:    …" << actual.substr(from, 200);
}

}  // namespace zur_common::testing
