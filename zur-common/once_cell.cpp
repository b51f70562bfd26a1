#include "zur-common/once_cell.hpp"

#include <new>

#include <oneapi/tbb/collaborative_call_once.h>

namespace zur_common::once_detail {
namespace {

// Unwinds a failed initialisation through the pool's once-flag, which then
// stays unset; it never leaves OnceFlag::call.
struct Abandoned {};

tbb::collaborative_once_flag& flag_in(std::byte* storage) {
  return *std::launder(reinterpret_cast<tbb::collaborative_once_flag*>(storage));
}

}  // namespace

static_assert(sizeof(tbb::collaborative_once_flag) <= 8 && alignof(tbb::collaborative_once_flag) <= 8,
              "OnceFlag's storage no longer fits the pool's once-flag");

OnceFlag::OnceFlag() { new (storage_) tbb::collaborative_once_flag(); }

OnceFlag::~OnceFlag() { flag_in(storage_).~collaborative_once_flag(); }

void OnceFlag::call(void* ctx, bool (*init)(void*)) {
  if (done()) return;
  // The pool's flag only knows success or an exception; a failed
  // initialisation is turned into one here and caught before it escapes.
  try {
    tbb::collaborative_call_once(flag_in(storage_), [&] {
      if (!init(ctx)) throw Abandoned{};
      done_.store(true, std::memory_order_release);
    });
  } catch (const Abandoned&) {
  }
}

}  // namespace zur_common::once_detail
