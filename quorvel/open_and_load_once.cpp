/*
 * Chains opening and loading into one step and passes on the first error unchanged. On a load
 * error the local runtime is destroyed on return; on success it is moved out to the caller.
 */
#include "quorvel/open_and_load_once.hpp"

namespace quorvel {

std::expected<zur_runtime::Runtime, zur_runtime::RuntimeError> open_and_load_once(
    std::string_view device_path, std::span<const std::uint8_t> configuration,
    const zur_package::Application& application, std::span<const std::uint8_t> bootloader, std::uint32_t initial_mark) {
  auto runtime = zur_runtime::Runtime::open(device_path, configuration);
  if (!runtime) return std::unexpected(runtime.error());
  if (auto loaded = runtime->load(application, bootloader, initial_mark); !loaded) {
    return std::unexpected(loaded.error());
  }
  return std::move(*runtime);
}

}  // namespace quorvel
