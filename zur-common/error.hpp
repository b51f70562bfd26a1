// Error chains: every layer has its own error type with `message()` and an
// optional `source()`; `chain_of` erases one into a plain chain of messages so
// the program can print "Error: " and the causes without knowing the layers.
#pragma once

#include <concepts>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace zur_common {

// One rendered link of an error chain: its own message and the error it wraps.
struct Error {
  std::string message;
  std::shared_ptr<const Error> source;

  // An error with no cause.
  static Error msg(std::string text) { return Error{std::move(text), nullptr}; }

  // This error wrapped under an outer context text (the outer text comes first).
  Error context(std::string outer) const& {
    return Error{std::move(outer), std::make_shared<const Error>(*this)};
  }
};

namespace detail {
template <class E>
concept HasMessage = requires(const E& e) {
  { e.message() } -> std::convertible_to<std::string>;
};
template <class E>
concept HasSource = requires(const E& e) { e.source(); };
}  // namespace detail

// Erases a layer error into its chain. `source()` may return a pointer to the
// wrapped lower error (any type with `message()`), or `std::optional<Error>`.
template <class E>
  requires detail::HasMessage<E>
Error chain_of(const E& e) {
  if constexpr (std::same_as<E, Error>) {
    return e;
  } else {
    Error node{std::string(e.message()), nullptr};
    if constexpr (detail::HasSource<E>) {
      auto src = e.source();
      using S = decltype(src);
      if constexpr (std::same_as<S, std::optional<Error>>) {
        if (src) node.source = std::make_shared<const Error>(std::move(*src));
      } else if constexpr (std::is_pointer_v<S>) {
        if (src != nullptr) node.source = std::make_shared<const Error>(chain_of(*src));
      } else {
        static_assert(sizeof(S) == 0, "source() must return a pointer or std::optional<Error>");
      }
    }
    return node;
  }
}


// Wraps any layer error under an outer context text.
template <class E>
Error with_context(const E& e, std::string outer) {
  return chain_of(e).context(std::move(outer));
}

// The text printed for a failed run: "Error: " and the outermost message,
// then "Caused by:" and every cause from outer to inner; a single cause is
// indented by four spaces, several are numbered in a five-column field.
std::string render_error_report(const Error& error);

// Aborts the process with a message: for broken internal invariants only.
[[noreturn]] void invariant_failed(const char* expression, const char* file, int line,
                                   const std::string& detail = {});

}  // namespace zur_common

// Checks an internal invariant; a breach is a bug, never an expected failure.
#define ZUR_ASSERT(cond, ...)                                                              \
  do {                                                                                     \
    if (!(cond)) ::zur_common::invariant_failed(#cond, __FILE__, __LINE__ __VA_OPT__(, ) \
                                                    __VA_ARGS__);                          \
  } while (0)
