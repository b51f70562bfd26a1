// Helpers of the toolchain tests: a scratch directory, environment overrides,
// the built stand-in SDK and fake SDKs whose zurcc is a script.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace zur_elf::testing {

namespace fs = std::filesystem;

// A fresh directory removed again at the end of the test.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "zur-elf-test-XXXXXX").native();
    path_ = ::mkdtemp(pattern.data());
  }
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
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~EnvOverride() {
    if (saved_) {
      ::setenv(name_.c_str(), saved_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

inline void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The stand-in SDK built into the build tree: ZUR_BINARY_DIR names the tree,
// else the one the tests were built in.
inline fs::path built_sdk() {
  const char* binary = std::getenv("ZUR_BINARY_DIR");
  return fs::path(binary != nullptr ? binary : ZUR_TEST_BINARY_DIR) / "sdk";
}

// An SDK whose zurcc is `script` (a shell script body; $REAL_ZURCC names the
// built compiler) and whose zur-objdump is the built one.
inline fs::path fake_sdk(const fs::path& root, const std::string& script) {
  const fs::path real = built_sdk() / "bin";
  write_text(root / "bin/zurcc", "#!/bin/sh\nREAL_ZURCC='" + (real / "zurcc").native() + "'\n" + script + "\n");
  fs::permissions(root / "bin/zurcc", fs::perms::owner_all);
  fs::create_symlink(real / "zur-objdump", root / "bin/zur-objdump");
  return root;
}

}  // namespace zur_elf::testing
