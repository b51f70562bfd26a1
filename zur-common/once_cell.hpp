// A value computed at most once and then shared by every thread that asks
// for it. Waiting on another thread's initialisation from inside a pool task
// is safe: the waiter joins the initialiser's parallel work instead of
// blocking a worker. A failed initialisation is not remembered; the next
// caller runs its own.
#pragma once

#include "zur-common/type_traits.hpp"

#include <atomic>
#include <cstddef>
#include <expected>
#include <optional>
#include <type_traits>
#include <utility>

#include "zur-common/error.hpp"

namespace zur_common {

namespace once_detail {
using traits::IsExpected;


// The pool's collaborative once-flag behind a non-template interface.
class OnceFlag {
 public:
  OnceFlag();
  ~OnceFlag();
  OnceFlag(const OnceFlag&) = delete;
  OnceFlag& operator=(const OnceFlag&) = delete;

  bool done() const { return done_.load(std::memory_order_acquire); }

  // Runs `init(ctx)` unless the flag is done or another thread completes it
  // meanwhile. `init` returns false to leave the flag unset, so that a later
  // (or a waiting) caller tries again.
  void call(void* ctx, bool (*init)(void*));

 private:
  alignas(8) std::byte storage_[8];
  std::atomic<bool> done_{false};
};

}  // namespace once_detail

template <class T>
class OnceCell {
 public:
  OnceCell() = default;
  OnceCell(const OnceCell&) = delete;
  OnceCell& operator=(const OnceCell&) = delete;

  // The value, or null while no initialisation has completed.
  const T* get() const { return flag_.done() ? &*value_ : nullptr; }

  // The value, computed by `f()` (returning T) if no one has yet; concurrent
  // callers wait for (and help) the one that runs.
  template <class F>
  const T& get_or_init(F&& f) const {
    if (flag_.done()) return *value_;
    struct Ctx {
      const OnceCell* cell;
      std::remove_reference_t<F>* f;
    } ctx{this, &f};
    flag_.call(&ctx, [](void* p) {
      auto& c = *static_cast<Ctx*>(p);
      c.cell->value_.emplace((*c.f)());
      return true;
    });
    ZUR_ASSERT(flag_.done());
    return *value_;
  }

  // Like get_or_init for an `f()` returning std::expected<T, E>. A failure is
  // returned to the caller whose `f` failed and is not kept: the next caller
  // (or one already waiting) runs its own `f`. The pointer is never null.
  template <class F>
  auto get_or_try_init(F&& f) const -> std::expected<const T*, typename std::remove_cvref_t<std::invoke_result_t<F&>>::error_type> {
    using Out = std::remove_cvref_t<std::invoke_result_t<F&>>;
    static_assert(once_detail::IsExpected<Out>::value, "get_or_try_init needs a function returning std::expected");
    using E = typename Out::error_type;
    if (flag_.done()) return &*value_;
    struct Ctx {
      const OnceCell* cell;
      std::remove_reference_t<F>* f;
      std::optional<E> failure;
    } ctx{this, &f, std::nullopt};
    flag_.call(&ctx, [](void* p) {
      auto& c = *static_cast<Ctx*>(p);
      Out r = (*c.f)();
      if (!r) {
        c.failure.emplace(std::move(r).error());
        return false;
      }
      c.cell->value_.emplace(std::move(*r));
      return true;
    });
    if (ctx.failure) return std::unexpected(std::move(*ctx.failure));
    ZUR_ASSERT(flag_.done());
    return &*value_;
  }

 private:
  mutable once_detail::OnceFlag flag_;
  mutable std::optional<T> value_;
};

}  // namespace zur_common
