// Fuzz target of the command line: the input cut at NUL bytes into an
// argument vector after the program name, then the parser and the option
// checks, as the program runs them before choosing a road. No `.env`, road,
// build, file or device is touched.
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "quorvel/command_line.hpp"
#include "quorvel/option_checks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> argv{"quorvel"};
  if (size > 0) {
    for (auto& part : zur_fuzz::split_at_nul(zur_fuzz::as_text(data, size))) argv.push_back(std::move(part));
  }
  std::ostringstream out;
  std::ostringstream err;
  auto arguments = quorvel::parse_command_line(argv, out, err);
  if (!arguments) {
    const int status = arguments.error().status;
    zur_fuzz::check(status == 0 || status == 2, "a parse exit other than 0 or 2");
    zur_fuzz::check(status == 0 ? !out.str().empty() : !err.str().empty(), "a parse exit with nothing printed");
    return 0;
  }
  auto checked = quorvel::check_options(*arguments);
  if (!checked) {
    zur_fuzz::check(!checked.error().message.empty(), "an error without a message");
    return 0;
  }
  (void)quorvel::tile_count(*arguments);
  (void)quorvel::mlp_hidden_width(*arguments);
  return 0;
}
