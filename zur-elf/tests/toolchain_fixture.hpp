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
#include <string_view>
#include <algorithm>

#include <gtest/gtest.h>

#include "zur-common/testing/fake_sdk.hpp"
#include "zur-common/testing/scratch.hpp"

namespace zur_elf::testing {

namespace fs = std::filesystem;

using zur_common::testing::EnvOverride;
using zur_common::testing::read_text;
using zur_common::testing::ScratchDir;
using zur_common::testing::write_text;

using zur_common::testing::built_sdk;
using zur_common::testing::fake_sdk;

inline constexpr const char* kKernel = "routine kernel_entry\n  return\nend\n";

// A zurcc script that counts its runs in $COUNT_FILE, running `pause` (a shell
// command, say a sleep that makes concurrent compilations overlap) first.
inline std::string counting_zurcc(std::string_view pause = "") {
  std::string script = "echo run >> \"$COUNT_FILE\"\n";
  if (!pause.empty()) script.append(pause).append("\n");
  return script + "exec \"$REAL_ZURCC\" \"$@\"";
}

// A scratch directory holding the kernel source `k.S` and the kernel cache,
// with $COUNT_FILE set for a counting zurcc.
class KernelScratch {
 public:
  KernelScratch()
      : cache_("ZUR_KERNEL_CACHE", (scratch_.path() / "cache").native()),
        count_("COUNT_FILE", (scratch_.path() / "count").native()) {
    write_text(source(), kKernel);
  }

  const fs::path& path() const { return scratch_.path(); }
  fs::path source() const { return scratch_.path() / "k.S"; }
  // How many times zurcc ran.
  std::size_t runs() const {
    const std::string text = fs::exists(path() / "count") ? read_text(path() / "count") : std::string();
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }

 private:
  ScratchDir scratch_;
  EnvOverride cache_;
  EnvOverride count_;
};

}  // namespace zur_elf::testing
