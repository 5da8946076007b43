#include "vendrel/hash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// The published SHA-256 test vector of a million 'a'.
constexpr const char kMillionA[] =
    "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";

// Fed piece by piece, as the content pass feeds it, the digest is that of the whole however
// the pieces fall: empty pieces, and pieces that end anywhere inside a 64-byte block.
TEST(Sha256Test, PiecesGiveTheDigestOfTheWhole) {
  const std::string text(1000000, 'a');
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  struct Row {
    const char* name;
    std::vector<size_t> sizes;  // of the pieces, repeated until the text is used up
  };
  const Row rows[] = {
      {"one piece", {text.size()}},
      {"single bytes", {1}},
      {"around the block length", {63, 1, 65, 64}},
      {"empty pieces between", {0, 4093, 0, 0, 7}},
      {"the content pass's slices", {16384}},
  };
  for (const Row& row : rows) {
    vendrel::Sha256 sha;
    size_t at = 0;
    for (size_t k = 0; at < text.size(); ++k) {
      const size_t n = std::min(row.sizes[k % row.sizes.size()], text.size() - at);
      sha.Update(bytes + at, n);
      at += n;
    }
    EXPECT_EQ(sha.HexDigest(), kMillionA) << row.name;
  }
}

// Sha256Hex gives the digest of no bytes that what is described without being read gets.
TEST(Sha256Test, InMemoryTexts) {
  struct Row {
    const char* name;
    std::string data;
    const char* digest;
  };
  const Row rows[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"a million a", std::string(1000000, 'a'), kMillionA},
  };
  for (const Row& row : rows) EXPECT_EQ(vendrel::Sha256Hex(row.data), row.digest) << row.name;
}

}  // namespace
