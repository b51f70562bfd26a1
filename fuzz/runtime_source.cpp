// Fuzz target of the runtime source handed to the stand-in compiler: the
// input cut at NUL bytes, its last piece the source text written to a scratch
// file and the pieces before it extra compiler arguments; then the compiler's
// command line, preprocessing and assembling, and the object read back.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "zur-common/testing/scratch.hpp"
#include "zur-elf/object_summary.hpp"
#include "zur-sim/sdk/zurcc_command.hpp"

namespace {

namespace fs = std::filesystem;

// One scratch directory per process, removed at exit; every input rewrites
// the same file in it.
const fs::path& scratch_directory() {
  static const zur_common::testing::ScratchDir dir("zur-fuzz-runtime-source");
  return dir.path();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parts = zur_fuzz::split_at_nul(zur_fuzz::as_text(data, size));
  const fs::path source = scratch_directory() / "runtime.S";
  {
    std::ofstream out(source, std::ios::binary | std::ios::trunc);
    out << parts.back();
    zur_fuzz::check(static_cast<bool>(out), "writing the source file");
  }
  std::vector<std::string> arguments{"--target", zur_sim::sdk::kZurTarget};
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    // Extra arguments may only add defines and optimisation levels: a source
    // or include directory of its own would reach outside the scratch file.
    if (parts[i].starts_with("-D") || parts[i].starts_with("-O")) arguments.push_back(parts[i]);
  }
  arguments.push_back(source.string());
  arguments.push_back("-o");
  arguments.push_back((scratch_directory() / "runtime.gp").string());

  auto command = zur_sim::sdk::parse_zurcc_command(arguments);
  if (!command) {
    zur_fuzz::check(!command.error().empty(), "an error without a message");
    return 0;
  }
  auto archive = zur_sim::sdk::compile(*command);
  if (!archive) {
    zur_fuzz::check(!archive.error().empty(), "an error without a message");
    return 0;
  }
  auto summary = zur_elf::inspect_object(archive->object);
  if (!summary) zur_fuzz::fail("the compiler wrote an object its reader refuses: " + summary.error().message());
  (void)zur_sim::sdk::write_archive(*archive);
  return 0;
}
