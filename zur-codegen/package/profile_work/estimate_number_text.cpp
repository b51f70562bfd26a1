#include "zur-codegen/package/profile_work/estimate_number_text.hpp"

#include <array>
#include <charconv>

#include "zur-common/error.hpp"

namespace zur_codegen::package::profile_work {

std::string estimate_number_text(double value) {
  // Fixed notation without a precision is the shortest text that round-trips;
  // the largest finite double needs 309 digits before the point and the
  // smallest subnormal 1,074 behind it.
  std::array<char, 1100> buffer{};
  const auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
  ZUR_ASSERT(error == std::errc{}, "a double always fits its fixed-notation buffer");
  return std::string(buffer.data(), end);
}

}  // namespace zur_codegen::package::profile_work
