#include "quorvel/diagnostic/host_sgemm.hpp"

#include <cblas.h>
#include <dlfcn.h>
#include <fmt/format.h>

#include <array>
#include <optional>

#include "quorvel/diagnostic/blas_threads.hpp"
#include "zur-common/checked.hpp"
#include "zur-common/log.hpp"

namespace quorvel::diagnostic {
namespace {

// The library's entry points, found once per process.
struct BlasLibrary {
  decltype(&cblas_sgemm) sgemm = nullptr;
};

// OpenBLAS starts its threads when it is loaded, so it is loaded here, at
// the first product, after the thread count is in the environment; a
// process that never multiplies on the host never starts them.
std::expected<BlasLibrary, zur_common::Error> load_blas() {
  if (const auto threads = limit_blas_threads()) {
    ZUR_LOG(Info, "quorvel::diagnostic", "configured host reference BLAS", zur_common::log::field("threads", *threads));
  }
  void* handle = ::dlopen(QUORVEL_BLAS_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    return std::unexpected(
        zur_common::Error::msg(fmt::format("load BLAS library {}: {}", QUORVEL_BLAS_LIBRARY, ::dlerror())));
  }
  BlasLibrary library;
  library.sgemm = reinterpret_cast<decltype(&cblas_sgemm)>(::dlsym(handle, "cblas_sgemm"));
  if (library.sgemm == nullptr) {
    return std::unexpected(
        zur_common::Error::msg(fmt::format("load BLAS library {}: no cblas_sgemm", QUORVEL_BLAS_LIBRARY)));
  }
  return library;
}

const std::expected<BlasLibrary, zur_common::Error>& blas_library() {
  static const std::expected<BlasLibrary, zur_common::Error> library = load_blas();
  return library;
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
  blas->sgemm(CblasRowMajor, transpose_left ? CblasTrans : CblasNoTrans, transpose_right ? CblasTrans : CblasNoTrans,
              dims[0], dims[1], dims[2], 1.0f, left.data(), dims[3], right.data(), dims[4], 0.0f, output.data(),
              dims[1]);
  return {};
}

}  // namespace quorvel::diagnostic
