// The stand-in compiler: turns a device source into a "kernel.gp" archive.
// Writes nothing on standard output; errors go to standard error with exit 1.
#include <cstdio>
#include <string>
#include <vector>

#include "zur-sim/sdk/file_io.hpp"
#include "zur-sim/sdk/zurcc_command.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  auto fail = [](const std::string& message) {
    std::fprintf(stderr, "zurcc: error: %s\n", message.c_str());
    return 1;
  };
  auto command = zur_sim::sdk::parse_zurcc_command(arguments);
  if (!command) return fail(command.error());
  auto archive = zur_sim::sdk::compile(*command);
  if (!archive) return fail(archive.error());
  auto written = zur_sim::sdk::write_file_atomically(command->output, zur_sim::sdk::write_archive(*archive));
  if (!written) return fail(written.error());
  return 0;
}
