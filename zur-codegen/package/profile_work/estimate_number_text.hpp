// How a work estimate is written into profile metadata: the shortest decimal
// text that reads back as the same double, always positional (never an
// exponent) and without a decimal point when the value is integral, so that
// "24", "3.5" and "0.125" compare as plain text.
#pragma once

#include <string>

namespace zur_codegen::package::profile_work {

// A finite value in that form; readers of the profile parse it as a number.
std::string estimate_number_text(double value);

}  // namespace zur_codegen::package::profile_work
