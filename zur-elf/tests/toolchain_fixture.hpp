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

}  // namespace zur_elf::testing
