// Maps a function over many inputs on the shared thread pool, keeping their
// order and returning the first error, with the same answer as a sequential
// loop for any thread count; maps nest inside each other's tasks. Every task
// runs under the calling thread's log spans (log.hpp).
#pragma once

#include "zur-common/decisive_bound.hpp"
#include "zur-common/type_traits.hpp"

#include <concepts>
#include <cstddef>
#include <expected>
#include <iterator>
#include <optional>
#include <ranges>
#include <type_traits>
#include <utility>
#include <vector>

namespace zur_common {

namespace parallel_detail {
using traits::IsExpected;

// Runs `run(ctx, begin, end)` on the pool over disjoint chunks covering [0, n).
// Kept behind a function pointer so the pool's headers stay out of this one.
using ChunkFn = void (*)(void* ctx, std::size_t begin, std::size_t end);
void for_each_chunk(std::size_t n, void* ctx, ChunkFn run);

// Runs `run(ctx)` in a region of its own (see `isolated`).
void run_isolated(void* ctx, void (*run)(void* ctx));

template <class F>
void for_each_index(std::size_t n, F& f) {
  for_each_chunk(n, &f, [](void* ctx, std::size_t begin, std::size_t end) {
    F& g = *static_cast<F*>(ctx);
    for (std::size_t i = begin; i < end; ++i) g(i);
  });
}

// Evaluates `probe(i)` (an std::optional<X>) over [0, n) on the pool and
// returns the lowest index whose probe gave a value. An index is skipped only
// once a lower index has given one, so the minimum is always evaluated and
// the answer never depends on scheduling.
template <class X, class Probe>
std::optional<Found<X>> first_decisive(std::size_t n, Probe& probe) {
  DecisiveBound<X> bound(n);
  auto visit = [&](std::size_t i) {
    if (!bound.open(i)) return;
    if (std::optional<X> outcome = probe(i)) bound.offer(i, std::move(*outcome));
  };
  for_each_index(n, visit);
  return bound.take();
}

template <class R>
std::vector<R> unwrap_slots(std::vector<std::optional<R>>& slots) {
  std::vector<R> out;
  out.reserve(slots.size());
  for (auto& slot : slots) out.push_back(std::move(*slot));
  return out;
}

}  // namespace parallel_detail

// Maps `f` over the indices 0..n-1 on the pool; results come back in index
// order. When `f` returns std::expected<R, E> the result is
// std::expected<std::vector<R>, E> (std::expected<void, E> for R = void):
// on failure it holds the error of the lowest failing index, exactly as a
// sequential loop would report it, and indices above a known failure are not
// evaluated. Otherwise the result is the plain std::vector (or nothing for void).
template <class F>
auto parallel_map(std::size_t n, F&& f) {
  using Out = std::remove_cvref_t<std::invoke_result_t<F&, std::size_t>>;
  if constexpr (parallel_detail::IsExpected<Out>::value) {
    using R = typename Out::value_type;
    using E = typename Out::error_type;
    if constexpr (std::is_void_v<R>) {
      auto probe = [&](std::size_t i) -> std::optional<E> {
        Out r = f(i);
        if (!r) return std::move(r).error();
        return std::nullopt;
      };
      if (auto failed = parallel_detail::first_decisive<E>(n, probe))
        return std::expected<void, E>(std::unexpect, std::move(failed->value));
      return std::expected<void, E>();
    } else {
      // Slots are optionals so results need no default value and bools do not
      // share bytes between concurrently written elements.
      std::vector<std::optional<R>> slots(n);
      auto probe = [&](std::size_t i) -> std::optional<E> {
        Out r = f(i);
        if (!r) return std::move(r).error();
        slots[i].emplace(std::move(*r));
        return std::nullopt;
      };
      if (auto failed = parallel_detail::first_decisive<E>(n, probe))
        return std::expected<std::vector<R>, E>(std::unexpect, std::move(failed->value));
      return std::expected<std::vector<R>, E>(parallel_detail::unwrap_slots(slots));
    }
  } else if constexpr (std::is_void_v<Out>) {
    auto visit = [&](std::size_t i) { f(i); };
    parallel_detail::for_each_index(n, visit);
  } else {
    std::vector<std::optional<Out>> slots(n);
    auto visit = [&](std::size_t i) { slots[i].emplace(f(i)); };
    parallel_detail::for_each_index(n, visit);
    return parallel_detail::unwrap_slots(slots);
  }
}

// Maps `f` over the elements of a random-access range (a vector, span or
// array), with the results and errors of the index form above.
template <std::ranges::random_access_range Inputs, class F>
  requires std::ranges::sized_range<const Inputs>
auto parallel_map(const Inputs& inputs, F&& f) {
  auto first = std::ranges::begin(inputs);
  return parallel_map(static_cast<std::size_t>(std::ranges::size(inputs)),
                      [&](std::size_t i) { return f(first[static_cast<std::ranges::range_difference_t<const Inputs>>(i)]); });
}

// The result of `f()`, run on the calling thread so that, while it waits
// for the parallel work it started, it takes only that work and never a
// task queued beside it by unrelated work (another validation's long
// exchange phase), which would hold it long after its own work is done.
// For work whose latency matters; not for the initialiser of a `OnceCell`,
// whose waiters could then not help with its parallel work.
template <class F>
auto isolated(F&& f) {
  using R = std::invoke_result_t<F&>;
  std::optional<R> result;
  auto body = [&] { result.emplace(f()); };
  parallel_detail::run_isolated(&body, [](void* ctx) { (*static_cast<decltype(body)*>(ctx))(); });
  return std::move(*result);
}

}  // namespace zur_common
