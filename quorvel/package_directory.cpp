#include "quorvel/package_directory.hpp"
#include "zur-common/output_destination.hpp"

#include <filesystem>
#include <system_error>

namespace quorvel {

std::expected<void, zur_common::Error> create_package_directory(const Arguments& arguments) {
  if (arguments.reuse_package) return {};
  const auto directory = arguments.package.parent_path();
  if (directory.empty()) return {};
  // Made one directory at a time below checked ones, never through a link planted on the way.
  if (auto made = zur_common::make_output_directories(directory); !made) {
    return std::unexpected(zur_common::Error::msg(made.error().reason).context("create " + directory.string()));
  }
  return {};
}

}  // namespace quorvel
