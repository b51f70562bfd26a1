// SHA-256 digests, fed as a stream so large keys never need one buffer, and
// their lowercase hexadecimal text (used for cache directory names).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace zur_common {

using Sha256Digest = std::array<std::uint8_t, 32>;

// A running SHA-256 computation; owns the crypto library's digest context.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view text);

  // The digest of everything fed since construction or the previous
  // finish(); the computation then starts afresh.
  Sha256Digest finish();

 private:
  evp_md_ctx_st* ctx_;
};

Sha256Digest sha256(std::span<const std::uint8_t> bytes);
Sha256Digest sha256(std::string_view text);

// Two lowercase hexadecimal digits per byte, high nibble first.
std::string to_hex(std::span<const std::uint8_t> bytes);

}  // namespace zur_common
