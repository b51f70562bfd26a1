// Runs a fixed few different jobs side by side on the shared thread pool and
// returns once all have ended: for independent pieces of one result, where
// `parallel_map` is for one function over many inputs. Every job runs under
// the calling thread's log spans (log.hpp); what a job throws (an allocation
// failure included) reaches the caller once the jobs already running have
// ended, and jobs not yet started are then skipped.
#pragma once

#include <concepts>
#include <cstddef>
#include <memory>
#include <span>
#include <type_traits>

namespace zur_common {

namespace parallel_detail {

// One job behind a function pointer, so the pool's headers stay out of this one.
struct Job {
  void* context;
  void (*run)(void* context);
};
void invoke_each(std::span<const Job> jobs);

template <class F>
Job job_of(F& f) {
  return Job{const_cast<void*>(static_cast<const void*>(std::addressof(f))),
             [](void* context) { (*static_cast<F*>(context))(); }};
}

}  // namespace parallel_detail

template <class... F>
  requires(sizeof...(F) >= 2 && (std::invocable<std::remove_reference_t<F>&> && ...))
void parallel_invoke(F&&... jobs) {
  const parallel_detail::Job each[] = {parallel_detail::job_of<std::remove_reference_t<F>>(jobs)...};
  parallel_detail::invoke_each(each);
}

}  // namespace zur_common
