// Writes the stand-in tile bootloader ELF into the SDK directory at build time.
#include <cstdio>

#include "zur-sim/sdk/bootloader.hpp"
#include "zur-sim/sdk/file_io.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: zur-make-bootloader <output>\n");
    return 1;
  }
  auto written = zur_sim::sdk::write_file_atomically(argv[1], zur_sim::sdk::build_bootloader());
  if (!written) {
    std::fprintf(stderr, "zur-make-bootloader: %s\n", written.error().c_str());
    return 1;
  }
  return 0;
}
