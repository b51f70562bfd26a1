// The seed corpus of the fuzz targets, kept as files under fuzz/corpus/ and
// made from the components' own test fixtures, so the seeds follow the formats
// as they change: each seeds test compares the files with what the fixtures
// give now, and ZUR_UPDATE_GOLDEN=1 rewrites them after an intended change.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zur_fuzz::seeds {

struct Seed {
  std::string name;
  std::vector<std::uint8_t> bytes;
};

Seed text_seed(std::string name, std::string_view text);

// The input of a target that cuts its input at NUL bytes.
Seed nul_joined_seed(std::string name, const std::vector<std::string>& parts);

// Checks (or with ZUR_UPDATE_GOLDEN=1 rewrites) fuzz/corpus/<target>/: exactly
// these files, byte for byte. Each seed stays well under a mebibyte.
void expect_corpus(std::string_view target, const std::vector<Seed>& seeds);

}  // namespace zur_fuzz::seeds
