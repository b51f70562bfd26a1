/*
 * Wraps an OpenSSL digest context so that input can arrive in pieces and one object can serve
 * several digests in a row. The constructor starts a computation, `update()` extends it, and
 * `finish()` hands out the 32 bytes and starts the next one on the same context. A moved-from
 * object holds null: it can be destroyed or assigned to, while `update()` and `finish()` assert
 * against it.
 */
#include "zur-common/sha256.hpp"

#include <utility>

#include <openssl/evp.h>

#include "zur-common/error.hpp"

namespace zur_common {
namespace {

void start(EVP_MD_CTX* ctx) {
  int ok = EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  ZUR_ASSERT(ok == 1, "the crypto library refused to start a SHA-256 digest");
}

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  ZUR_ASSERT(ctx_ != nullptr, "out of memory for a digest context");
  start(ctx_);
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

// Leaves null behind, so the context keeps a single owner and is freed once.
Sha256::Sha256(Sha256&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
  // Without this check, self-assignment would free the context and then keep the dangling pointer.
  if (this != &other) {
    EVP_MD_CTX_free(ctx_);
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}

void Sha256::update(std::span<const std::uint8_t> bytes) {
  ZUR_ASSERT(ctx_ != nullptr, "digest used after being moved from");
  if (bytes.empty()) return;
  int ok = EVP_DigestUpdate(ctx_, bytes.data(), bytes.size());
  ZUR_ASSERT(ok == 1, "the crypto library refused SHA-256 input");
}

void Sha256::update(std::string_view text) {
  update(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

Sha256Digest Sha256::finish() {
  ZUR_ASSERT(ctx_ != nullptr, "digest used after being moved from");
  Sha256Digest digest{};
  unsigned int length = 0;
  int ok = EVP_DigestFinal_ex(ctx_, digest.data(), &length);
  ZUR_ASSERT(ok == 1 && length == digest.size(), "the crypto library failed to finish a SHA-256 digest");
  // A finalized context takes no more input until it is initialized again.
  start(ctx_);
  return digest;
}

Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish();
}

Sha256Digest sha256(std::string_view text) {
  Sha256 h;
  h.update(text);
  return h.finish();
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // 0xa7 gives index 10, 'a', then index 7, '7'.
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0f]);
  }
  return out;
}

}  // namespace zur_common
