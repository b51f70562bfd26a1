// Fuzz target of the plan-word decoder the failure diagnostics run on words
// read back from a device: the first four bytes are the row's base address
// (none when fewer), the rest little-endian words. On success the whole row
// is rendered, and the lines around a few addresses.
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "zur-exchange/diagnostic/plan_program_diagnostic.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::optional<std::uint32_t> base;
  std::size_t at = 0;
  if (size >= 4) {
    std::uint32_t b = 0;
    std::memcpy(&b, data, 4);
    // Bit 0 of the base's first byte chooses a row without a base.
    if ((b & 1) == 0) base = b;
    at = 4;
  }
  std::vector<std::uint32_t> words((size - at) / 4);
  if (!words.empty()) std::memcpy(words.data(), data + at, words.size() * 4);

  auto diagnostic = zur_exchange::diagnostic::diagnose_plan_program(words, base);
  if (!diagnostic) {
    zur_fuzz::check(!diagnostic.error().message().empty(), "an error without a message");
    return 0;
  }
  (void)diagnostic->render();
  const std::uint32_t start = base.value_or(0);
  for (std::uint32_t address : {start, start + 4, start + static_cast<std::uint32_t>(words.size() * 2), 0u,
                                0xFFFFFFFCu}) {
    for (std::size_t context : {std::size_t{0}, std::size_t{2}, std::size_t{1} << 40}) {
      (void)diagnostic->render_around_address(address, context);
    }
  }
  return 0;
}
