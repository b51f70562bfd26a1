// Fuzz target of the search-state checkpoint: the input is a checkpoint file,
// loaded as a resumed search loads it, against a fixed identity. A real
// identity holds the configuration's whole debug text (about a mebibyte), and
// the reader only compares it, so a short one keeps the seeds small. What
// loads must write back to text that reads as the same state.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.hpp"
#include "zur-codegen/package/local/checkpoint/state.hpp"
#include "zur-common/json/reader.hpp"
#include "zur-common/json/writer.hpp"
#include "zur-common/file_descriptor.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace checkpoint = zur_codegen::package::local::checkpoint;
  static const std::string context = "fuzz search identity";

  zur_common::FileDescriptor file(::memfd_create("fuzz-search-state", MFD_CLOEXEC));
  zur_fuzz::check(file.get() >= 0, "memfd_create");
  zur_fuzz::check(size == 0 || ::write(file.get(), data, size) == static_cast<ssize_t>(size), "memfd write");
  const std::string path = "/proc/self/fd/" + std::to_string(file.get());

  auto state = checkpoint::State::load(path, context);
  if (!state) {
    zur_fuzz::check(!state.error().message().empty(), "an error without a message");
    return 0;
  }
  zur_fuzz::check(state->version == 1 && state->context == context, "a checkpoint of another identity was accepted");
  const std::string written = zur_common::json::write_document(*state);
  auto again = zur_common::json::read_document<checkpoint::State>(written);
  if (!again) zur_fuzz::fail("written state that does not read: " + again.error().message() + "\n" + written);
  zur_fuzz::check(*again == *state, "a state that reads back different");
  return 0;
}
