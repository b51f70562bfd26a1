// A read whose failure is part of what the diagnostics print rather than the
// end of them: the value or the error, printed as Ok(value) or Err(error) in
// the debug notation.
#pragma once

#include <expected>

#include "zur-common/debug.hpp"

namespace quorvel {

template <class T, class E>
struct PrintedResult {
  std::expected<T, E> value;

  bool operator==(const PrintedResult&) const = default;
};

template <class T, class E>
void write_debug(zur_common::DebugWriter& w, const PrintedResult<T, E>& result) {
  if (result.value) {
    w.tuple("Ok").item(*result.value).finish();
  } else {
    w.tuple("Err").item(result.value.error()).finish();
  }
}

}  // namespace quorvel
