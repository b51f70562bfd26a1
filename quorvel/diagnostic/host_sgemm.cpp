#include "quorvel/diagnostic/host_sgemm.hpp"

#include <cblas.h>
#include <dlfcn.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>

#include "quorvel/diagnostic/blas_threads.hpp"
#include "quorvel/diagnostic/process_headroom.hpp"
#include "zur-common/checked.hpp"
#include "zur-common/log.hpp"

namespace quorvel::diagnostic {
namespace {

using zur_common::log::field;

constexpr std::string_view kTarget = "quorvel::diagnostic";

// The library's entry points, found once per process, and the threads it
// has, the calling thread included.
struct BlasLibrary {
  decltype(&cblas_sgemm) sgemm = nullptr;
  void (*set_threads)(int) = nullptr;
  std::uint32_t threads = 1;
};

std::uint64_t mib(std::uint64_t bytes) { return bytes >> 20; }

zur_common::Error no_room(const MemoryHeadroom& left, std::uint64_t needed) {
  return zur_common::Error::msg(fmt::format(
      "not enough memory left for the host reference BLAS: it needs {} MiB, {} MiB are left under the "
      "process's {} limit of {} MiB",
      mib(needed + (1 << 20) - 1), mib(left.bytes), left.limit_name, mib(left.limit)));
}

// Stacks for all but the calling thread and a buffer for each.
std::uint64_t bytes_for(std::uint32_t threads, std::uint64_t stack) {
  return threads * kBlasBufferBytes + (threads - 1) * stack;
}

// The threads the library starts as it loads when the environment names
// them: refused here, before the load, if the process cannot have them,
// since the library has no answer to a refusal but a crash or a hang.
std::expected<void, zur_common::Error> check_named_threads() {
  const std::uint32_t named = threads_named_by_environment();
  if (const auto tasks = tasks_left(); tasks && named - 1 > *tasks) {
    return std::unexpected(zur_common::Error::msg(fmt::format(
        "the environment asks the host reference BLAS for {} threads (OPENBLAS_NUM_THREADS, GOTO_NUM_THREADS or "
        "OMP_NUM_THREADS), but the process may start only {} more",
        named, *tasks)));
  }
  if (const auto memory = memory_left()) {
    struct stat image {};
    const std::uint64_t library = ::stat(QUORVEL_BLAS_LIBRARY, &image) == 0 ? image.st_size : 0;
    const std::uint64_t needed = library + bytes_for(named, zur_common::default_thread_stack_bytes());
    if (needed > memory->bytes) return std::unexpected(no_room(*memory, needed));
  }
  return {};
}

// What the program wants, cut to the threads the process may still start
// and to the stacks and buffers its memory limit leaves room for.
std::expected<std::uint32_t, zur_common::Error> threads_to_start(std::uint32_t wanted) {
  std::uint64_t threads = wanted;
  const auto tasks = tasks_left();
  if (tasks) threads = std::min(threads, *tasks + 1);
  const auto memory = memory_left();
  if (memory) {
    const std::uint64_t stack = zur_common::default_thread_stack_bytes();
    const std::uint64_t fit = (memory->bytes + stack) / (kBlasBufferBytes + stack);
    if (fit == 0) return std::unexpected(no_room(*memory, kBlasBufferBytes));
    threads = std::min(threads, fit);
  }
  if (threads < wanted) {
    ZUR_LOG(Info, kTarget, "host reference BLAS runs on fewer threads than wanted", field("threads", threads),
            field("wanted", wanted), field("tasks_left", tasks),
            field("memory_left_mib", memory ? std::optional(mib(memory->bytes)) : std::nullopt));
  }
  return static_cast<std::uint32_t>(threads);
}

// The library is loaded at the first product, so that a process that never
// multiplies on the host starts none of its threads.
std::expected<BlasLibrary, zur_common::Error> load_blas() {
  const std::optional<std::uint32_t> wanted = limit_blas_threads();
  if (!wanted) {
    if (auto fits = check_named_threads(); !fits) return std::unexpected(fits.error());
  }
  void* handle = ::dlopen(QUORVEL_BLAS_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    return std::unexpected(
        zur_common::Error::msg(fmt::format("load BLAS library {}: {}", QUORVEL_BLAS_LIBRARY, ::dlerror())));
  }
  BlasLibrary library;
  library.sgemm = reinterpret_cast<decltype(&cblas_sgemm)>(::dlsym(handle, "cblas_sgemm"));
  library.set_threads = reinterpret_cast<void (*)(int)>(::dlsym(handle, "openblas_set_num_threads"));
  for (const auto& [found, name] : {std::pair{library.sgemm != nullptr, "cblas_sgemm"},
                                   std::pair{library.set_threads != nullptr, "openblas_set_num_threads"}}) {
    if (!found) {
      return std::unexpected(
          zur_common::Error::msg(fmt::format("load BLAS library {}: no {}", QUORVEL_BLAS_LIBRARY, name)));
    }
  }
  if (!wanted) {
    library.threads = threads_named_by_environment();
    return library;
  }
  // Loaded with one thread; the others start here, once their count is known.
  auto threads = threads_to_start(*wanted);
  if (!threads) return std::unexpected(threads.error());
  ZUR_LOG(Info, kTarget, "configured host reference BLAS", field("threads", *threads));
  if (*threads > 1) library.set_threads(static_cast<int>(*threads));
  library.threads = *threads;
  return library;
}

const std::expected<BlasLibrary, zur_common::Error>& blas_library() {
  static const std::expected<BlasLibrary, zur_common::Error> library = load_blas();
  return library;
}

// Under a memory limit every product first makes sure that the buffers its
// threads may still map fit, using fewer threads when they do not, since the
// library retries a refused buffer forever. Each thread keeps its buffer, so
// what earlier products mapped counts as room. The products then run one at
// a time, which is how the evaluator calls them anyway, so that what each
// one maps is known.
class MemoryBoundProducts {
 public:
  template <class Product>
  std::expected<void, zur_common::Error> run(const BlasLibrary& blas, Product product) {
    if (!memory_left()) {
      product();
      return {};
    }
    const std::lock_guard lock(mutex_);
    const auto before = memory_left();
    if (!before) {
      product();
      return {};
    }
    const std::uint64_t fit = std::min<std::uint64_t>(blas.threads, (before->bytes + mapped_) / kBlasBufferBytes);
    if (fit == 0) return std::unexpected(no_room(*before, kBlasBufferBytes - mapped_));
    const auto threads = static_cast<std::uint32_t>(fit);
    if (threads != in_use_.value_or(blas.threads)) {
      ZUR_LOG(Debug, kTarget, "host reference BLAS threads set for the memory left", field("threads", threads),
              field("memory_left_mib", mib(before->bytes)));
      blas.set_threads(static_cast<int>(threads));
      in_use_ = threads;
    }
    product();
    if (const auto after = memory_left(); after && after->bytes < before->bytes) {
      mapped_ += before->bytes - after->bytes;
    }
    return {};
  }

 private:
  std::mutex mutex_;
  std::optional<std::uint32_t> in_use_;
  std::uint64_t mapped_ = 0;
};

MemoryBoundProducts& memory_bound_products() {
  static MemoryBoundProducts products;
  return products;
}

}  // namespace

std::expected<void, zur_common::Error> host_sgemm(std::span<const float> left, std::span<const float> right,
                                                  std::span<float> output, std::uint32_t m, std::uint32_t n,
                                                  std::uint32_t k, std::uint32_t lda, std::uint32_t ldb,
                                                  bool transpose_left, bool transpose_right) {
  const auto& blas = blas_library();
  if (!blas) return std::unexpected(blas.error());
  std::array<int, 5> dims{};
  const std::array<std::uint32_t, 5> given{m, n, k, lda, ldb};
  for (std::size_t i = 0; i < given.size(); ++i) {
    const std::optional<int> d = zur_common::checked_cast<int>(given[i]);
    if (!d) return std::unexpected(zur_common::Error::msg("out of range integral type conversion attempted"));
    dims[i] = *d;
  }
  if (output.size() != static_cast<std::uint64_t>(m) * n) {
    return std::unexpected(zur_common::Error::msg("host GEMM output dimensions are inconsistent"));
  }
  return memory_bound_products().run(*blas, [&] {
    blas->sgemm(CblasRowMajor, transpose_left ? CblasTrans : CblasNoTrans,
                transpose_right ? CblasTrans : CblasNoTrans, dims[0], dims[1], dims[2], 1.0f, left.data(), dims[3],
                right.data(), dims[4], 0.0f, output.data(), dims[1]);
  });
}

}  // namespace quorvel::diagnostic
