/*
 * Maps each decimal parse error to a fixed text; the views refer to string literals, so they stay
 * valid for the whole run.
 */
#include "quorvel/decimal_integer.hpp"

namespace quorvel {

std::string_view message(DecimalError error) {
  switch (error) {
    case DecimalError::Empty:
      return "cannot parse integer from empty string";
    case DecimalError::InvalidDigit:
      return "invalid digit found in string";
    case DecimalError::TooLarge:
      return "number too large to fit in target type";
    case DecimalError::TooSmall:
      return "number too small to fit in target type";
  }
  // Reached only by a value outside the enumerators.
  return "invalid digit found in string";
}

}  // namespace quorvel
