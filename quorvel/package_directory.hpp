// Start-up creates the directory the package file will be written to, before
// the option checks run, so that a bad package path fails early.
#pragma once

#include <expected>

#include "quorvel/arguments.hpp"
#include "zur-common/error.hpp"

namespace quorvel {

// Creates the parent directory of "--package" with its missing ancestors,
// unless "--reuse-package" is given or the path has no parent. A failure is
// "create {}" with the directory over the system error.
std::expected<void, zur_common::Error> create_package_directory(const Arguments& arguments);

}  // namespace quorvel
