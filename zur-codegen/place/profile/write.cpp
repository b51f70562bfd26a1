/*
 * Turns a placed program into two files with the same data: the collected profile is serialized
 * once, and that string is both the JSON file and the data inside the page. Each step hands its
 * failure back as a ProfileError and ends the run, so the log line appears only after both files
 * are written.
 */
#include "zur-codegen/place/profile/write.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "zur-codegen/place/profile/collect.hpp"
#include "zur-codegen/place/profile/page.hpp"
#include "zur-common/atomic_write.hpp"
#include "zur-common/json/writer.hpp"
#include "zur-common/log.hpp"
#include "zur-common/output_destination.hpp"

namespace zur_codegen::place::profile {
namespace {

namespace fs = std::filesystem;

std::expected<void, ProfileError> write_file(const fs::path& path, std::string_view contents) {
  auto written = zur_common::write_file_atomically(path, contents);
  // The write error's own message becomes `what`, with no prefix added here.
  if (!written) return std::unexpected(ProfileError::io(written.error().code, written.error().message()));
  return {};
}

std::expected<void, ProfileError> make_directory(const fs::path& directory) {
  if (auto made = zur_common::make_output_directories(directory); !made) {
    // This error carries only a reason, so the step and path are put in front of it here.
    return std::unexpected(ProfileError::io(made.error().code, "create " + directory.string() + ": " + made.error().reason));
  }
  return {};
}

}  // namespace

std::expected<void, ProfileError> write(const fs::path& directory, const low::LowProgram& program,
                                             const std::map<low::graph::BlockValueId, std::uint32_t>& addresses,
                                             std::span<const memory::MemoryAllocation> layout,
                                             std::span<const zur_package::TileImage> images) {
  const auto profile = collect(program, addresses, layout, images);
  if (!profile) return std::unexpected(profile.error());
  const std::string json = zur_common::json::write_document(*profile);

  if (auto created = make_directory(directory); !created) return created;
  const fs::path base = directory / fmt::format("placement-{}", ::getpid());
  // replace_extension changes the path it is called on, so each name starts from a copy of `base`.
  // The base name has no dot, so the extension is added: "placement-4242" becomes
  // "placement-4242.json".
  const fs::path json_path = fs::path(base).replace_extension("json");
  const fs::path html_path = fs::path(base).replace_extension("html");
  if (auto written = write_file(json_path, json); !written) return written;
  if (auto written = write_file(html_path, page_html(json)); !written) return written;

  ZUR_LOG(Info, "zur_codegen::place::profile", "wrote exact tile placement profile",
          zur_common::log::field("path", html_path));
  return {};
}

}  // namespace zur_codegen::place::profile
