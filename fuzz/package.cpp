// Fuzz target of the package-file reader: the bytes handed over as a memory
// file, read (which validates), then every tile's image and a program-counter
// lookup in each, as a run does after loading.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#include "fuzz/fuzz_support.hpp"
#include "zur-package/application.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zur_common::FileDescriptor file(::memfd_create("fuzz-package", MFD_CLOEXEC));
  zur_fuzz::check(file.get() >= 0, "memfd_create");
  std::size_t done = 0;
  while (done < size) {
    auto n = ::write(file.get(), data + done, size - done);
    zur_fuzz::check(n > 0, "writing the memory file");
    done += static_cast<std::size_t>(n);
  }
  ::lseek(file.get(), 0, SEEK_SET);

  auto application = zur_package::Application::read(std::move(file));
  if (!application) {
    zur_fuzz::check(!application.error().message().empty(), "an error without a message");
    return 0;
  }
  zur_fuzz::check(application->validate().has_value(), "a package read back that does not validate");
  for (const auto& tile : application->tiles) {
    auto image = application->tile_image(tile.physical_tile);
    if (!image) continue;
    std::uint32_t pc = tile.segments.empty() ? 0 : tile.segments.front().address;
    (void)application->symbolize_pc(tile.physical_tile, pc);
    (void)application->symbolize_pc(tile.physical_tile, pc + static_cast<std::uint32_t>(image->size() / 2));
  }
  return 0;
}
