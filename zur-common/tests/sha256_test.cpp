/*
 * Checks one-shot SHA-256 digests against published vectors, then feeds a single hasher in pieces
 * and reuses it after a finish and after a move.
 */
#include "zur-common/sha256.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using zur_common::Sha256;
using zur_common::sha256;
using zur_common::to_hex;

TEST(Sha256, PublishedVectors) {
  struct Case {
    std::string message;
    const char* hex;
  };
  const std::vector<Case> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const Case& c : cases) EXPECT_EQ(to_hex(sha256(c.message)), c.hex) << c.message;
}

TEST(Sha256, StreamsUnevenChunksAndStartsOverAfterFinish) {
  const std::string million(1'000'000, 'a');
  Sha256 h;
  std::size_t pos = 0;
  // Steps run 1, 8, 57, 400, 783, 437 and so on within 1 to 1009, so pieces fall short of and span
  // the 64-byte block; the + 1 keeps a step from being zero, which would stall the loop.
  for (std::size_t step = 1; pos < million.size(); step = step * 7 % 1009 + 1) {
    std::size_t n = std::min(step, million.size() - pos);
    h.update(std::string_view(million).substr(pos, n));
    pos += n;
  }
  EXPECT_EQ(to_hex(h.finish()), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");

  // The same object hashes the next message from scratch.
  const std::vector<std::uint8_t> abc{'a', 'b', 'c'};
  h.update(abc);
  EXPECT_EQ(h.finish(), sha256("abc"));

  // The move follows a finish, so the new object has to start a fresh message too.
  Sha256 moved = std::move(h);
  moved.update("abc");
  EXPECT_EQ(moved.finish(), sha256(abc));
}

}  // namespace
