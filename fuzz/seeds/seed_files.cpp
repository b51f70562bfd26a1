/*
 * Builds named byte strings and holds a directory of files to them in one of two modes. In compare
 * mode the directory listing and then the bytes of the files are checked against the seeds; in
 * update mode the directory is deleted and written anew, and no stored file is compared. Problems
 * are reported as GoogleTest failures.
 */
#include "fuzz/seeds/seed_files.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include <gtest/gtest.h>

namespace zur_fuzz::seeds {
namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool updating() {
  const char* v = std::getenv("ZUR_UPDATE_GOLDEN");
  return v != nullptr && std::string_view(v) == "1";
}

}  // namespace

Seed text_seed(std::string name, std::string_view text) {
  return Seed{std::move(name), std::vector<std::uint8_t>(text.begin(), text.end())};
}

Seed nul_joined_seed(std::string name, const std::vector<std::string>& parts) {
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // The NUL goes between parts only, so "a", "", "b" becomes a, NUL, NUL, b: an empty part
    // survives, and no NUL ends the input.
    if (i > 0) joined.push_back('\0');
    joined += parts[i];
  }
  return text_seed(std::move(name), joined);
}

void expect_corpus(std::string_view target, const std::vector<Seed>& seeds) {
  const fs::path dir = fs::path(ZUR_TEST_SOURCE_DIR) / "fuzz" / "corpus" / target;
  std::set<std::string> names;
  for (const Seed& seed : seeds) {
    EXPECT_TRUE(names.insert(seed.name).second) << "seed named twice: " << seed.name;
    EXPECT_LT(seed.bytes.size(), std::size_t{1} << 20) << seed.name;
  }
  if (updating()) {
    // Clearing the directory first drops the files of seeds that no longer exist, which the name
    // comparison would otherwise report.
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (const Seed& seed : seeds) {
      std::ofstream out(dir / seed.name, std::ios::binary);
      out.write(reinterpret_cast<const char*>(seed.bytes.data()), static_cast<std::streamsize>(seed.bytes.size()));
      ASSERT_TRUE(out.good()) << (dir / seed.name);
    }
    return;
  }
  const char* hint = " (after an intended format change, rerun with ZUR_UPDATE_GOLDEN=1)";
  std::set<std::string> present;
  std::error_code ec;
  // With the error code, a missing directory lists as empty instead of throwing, and the
  // comparison below then reports the names as absent.
  for (const auto& entry : fs::directory_iterator(dir, ec)) present.insert(entry.path().filename().string());
  EXPECT_EQ(present, names) << "the seed files of " << target << hint;
  for (const Seed& seed : seeds) {
    if (!present.contains(seed.name)) continue;
    EXPECT_TRUE(file_bytes(dir / seed.name) == seed.bytes) << target << "/" << seed.name << " is stale" << hint;
  }
}

}  // namespace zur_fuzz::seeds
