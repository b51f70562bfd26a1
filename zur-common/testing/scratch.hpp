// Test helpers shared by every component's tests: a scratch directory removed
// at the end of its scope, scoped environment overrides, whole-file text I/O
// and the source and build trees the tests were configured with.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace zur_common::testing {

namespace fs = std::filesystem;

// A fresh directory under the system temporary directory, removed afterwards.
class ScratchDir {
 public:
  explicit ScratchDir(std::string_view prefix = "zur-test") {
    std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).native();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    path_ = pattern;
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Sets (or, with nullopt, unsets) an environment variable for one scope.
class EnvOverride {
 public:
  EnvOverride(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) saved_ = old;
    set(value);
  }
  EnvOverride(const EnvOverride&) = delete;
  EnvOverride& operator=(const EnvOverride&) = delete;
  ~EnvOverride() { set(saved_); }

 private:
  void set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  std::string name_;
  std::optional<std::string> saved_;
};

// Writes `text` to `path`, creating its parent directories.
inline void write_text(const fs::path& path, const std::string& text) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The names of what a directory holds, sorted: a test sees at a glance that
// nothing but the expected files is left behind.
inline std::vector<std::string> directory_entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

#ifdef ZUR_TEST_SOURCE_DIR
// The source tree the tests were configured from.
inline fs::path source_dir() { return fs::path(ZUR_TEST_SOURCE_DIR); }
#endif
#ifdef ZUR_TEST_BINARY_DIR
// The build tree the tests were built in (the stand-in SDK lives in its "sdk").
inline fs::path binary_dir() { return fs::path(ZUR_TEST_BINARY_DIR); }
#endif

}  // namespace zur_common::testing
