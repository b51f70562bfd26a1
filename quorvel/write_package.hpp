// Writes a package file so that a failed write never destroys the package
// already at the path: the file is written beside it and renamed into place.
#pragma once

#include <expected>
#include <filesystem>

#include "zur-common/error.hpp"
#include "zur-package/application.hpp"

namespace quorvel {

// File-system failures (creating, closing or renaming the file) get the
// context "create {}" with the path; every other package error passes as it is.
std::expected<void, zur_common::Error> write_package(const zur_package::Application& application,
                                                     const std::filesystem::path& path);

}  // namespace quorvel
