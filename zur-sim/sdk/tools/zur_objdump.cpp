// The stand-in object tool: "extract <target> <archive>" prints the archive's
// ELF object, "metadata <target> <archive>" its metadata text.
#include <cstdio>
#include <string>

#include "zur-sim/sdk/archive.hpp"
#include "zur-sim/sdk/file_io.hpp"
#include "zur-sim/sdk/zurcc_command.hpp"

int main(int argc, char** argv) {
  // Returning 1 lets each failed check report its message and leave main in a single return
  // statement.
  auto fail = [](const std::string& message) {
    std::fprintf(stderr, "zur-objdump: error: %s\n", message.c_str());
    return 1;
  };
  if (argc != 4) return fail("usage: zur-objdump extract|metadata <target> <archive>");
  const std::string subcommand = argv[1];
  if (subcommand != "extract" && subcommand != "metadata") return fail("unknown subcommand " + subcommand);
  // The target must match kZurTarget exactly, and a mismatch ends the run before the archive is
  // opened.
  if (std::string(argv[2]) != zur_sim::sdk::kZurTarget) return fail(std::string("unsupported target ") + argv[2]);
  auto bytes = zur_sim::sdk::read_file(argv[3]);
  if (!bytes) return fail(bytes.error());
  auto archive = zur_sim::sdk::read_archive(*bytes);
  if (!archive) return fail(archive.error() + ": " + argv[3]);
  const bool extract = subcommand == "extract";
  // The cast on the first branch gives both branches the common type const void*, which a
  // conditional expression needs when the two pointers differ in type.
  const void* data = extract ? static_cast<const void*>(archive->object.data()) : archive->metadata.data();
  const std::size_t size = extract ? archive->object.size() : archive->metadata.size();
  // fwrite may only fill the stdio buffer, so the flush brings out a late write error, such as a
  // full disk, before 0 is returned.
  if (std::fwrite(data, 1, size, stdout) != size || std::fflush(stdout) != 0) return fail("cannot write standard output");
  return 0;
}
