// SDK directories for the tests that drive the toolchain: the stand-in SDK
// built into the build tree, and fake SDKs whose zurcc is a shell script
// around the built one (to count, record or fail its runs).
#pragma once

#include <filesystem>
#include <string>

#include "zur-common/testing/scratch.hpp"

namespace zur_common::testing {

#ifdef ZUR_TEST_BINARY_DIR
// The stand-in SDK built into the build tree the tests were built in.
inline fs::path built_sdk() { return binary_dir() / "sdk"; }

// An SDK under `root` whose zurcc is `script` (a shell script body; $REAL_ZURCC
// names the built compiler) and whose zur-objdump is the built one.
inline fs::path fake_sdk(const fs::path& root, const std::string& script) {
  const fs::path real = built_sdk() / "bin";
  write_text(root / "bin/zurcc", "#!/bin/sh\nREAL_ZURCC='" + (real / "zurcc").native() + "'\n" + script + "\n");
  fs::permissions(root / "bin/zurcc", fs::perms::owner_all);
  fs::create_symlink(real / "zur-objdump", root / "bin/zur-objdump");
  return root;
}
#endif

}  // namespace zur_common::testing
