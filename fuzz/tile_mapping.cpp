// Fuzz target of the tile-mapping file: the whole input read, as the program
// reads it, as one JSON array of unsigned 16-bit numbers. What reads must
// write back to text that reads as the same mapping.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "zur-common/json/reader.hpp"
#include "zur-common/json/writer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto mapping = zur_common::json::read_document<std::vector<std::uint16_t>>(zur_fuzz::as_text(data, size));
  if (!mapping) {
    zur_fuzz::check(!mapping.error().message().empty(), "an error without a message");
    return 0;
  }
  const std::string written = zur_common::json::write_document(*mapping);
  auto again = zur_common::json::read_document<std::vector<std::uint16_t>>(written);
  if (!again) zur_fuzz::fail("written mapping that does not read: " + again.error().message());
  zur_fuzz::check(*again == *mapping, "a mapping that reads back different");
  return 0;
}
