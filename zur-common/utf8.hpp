// Recognising well-formed UTF-8 one sequence at a time: no overlong forms, no
// surrogates, nothing above U+10FFFF, no truncated sequences. For readers and
// printers that keep text as it is and treat every other byte alone.
#pragma once

#include <cstddef>
#include <string_view>

namespace zur_common {

// The length of the well-formed sequence of two to four bytes at the start
// of `bytes`; 0 when the first byte does not begin one (an ASCII byte
// included) or the sequence is ill-formed or cut short.
std::size_t utf8_sequence_length(std::string_view bytes);

}  // namespace zur_common
