// Reads a package back from its file: what is inspected, loaded and run is
// always what the file holds, never the copy the build kept in memory.
#pragma once

#include <expected>
#include <filesystem>

#include "zur-common/error.hpp"
#include "zur-package/application.hpp"

namespace quorvel {

// Errors: "open {}" with the path; the package reader's own errors unchanged.
std::expected<zur_package::Application, zur_common::Error> read_package(const std::filesystem::path& path);

}  // namespace quorvel
