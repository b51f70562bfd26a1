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

#include "zur-common/testing/scratch.hpp"

namespace zur_elf::testing {

namespace fs = std::filesystem;

using zur_common::testing::EnvOverride;
using zur_common::testing::read_text;
using zur_common::testing::ScratchDir;
using zur_common::testing::write_text;

// The stand-in SDK built into the build tree the tests were built in.
inline fs::path built_sdk() { return zur_common::testing::binary_dir() / "sdk"; }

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
