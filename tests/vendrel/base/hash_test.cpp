#include "vendrel/base/hash.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "vendrel/base/process_guards.h"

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

// The digest library running out of memory, on the method's fetch or on a context, is the
// report of exhausted memory with what the run was doing, on whichever thread, as the
// new-handler gives it; and a failed fetch is not kept, so the next digest fetches again.
const char* failing_step = nullptr;
bool FailStep(const char* step) { return std::strcmp(step, failing_step) == 0; }

TEST(Sha256Test, TheLibraryRunningOutOfMemoryIsTheOutOfMemoryReport) {
  // Each child runs this test from its start, before any digest has fetched the method.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct Row {
    const char* name;
    const char* step;
    bool on_a_thread;
  } rows[] = {
      {"the fetch", "fetch", false},
      {"a context", "context", false},
      {"the fetch, on another thread", "fetch", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    failing_step = row.step;
    EXPECT_EXIT(
        {
          vendrel::GuardProcess();
          vendrel::SetMemoryUse("describing 'src'");
          vendrel::SetDigestFaultHook(&FailStep);
          if (row.on_a_thread) {
            std::thread([] { vendrel::Sha256Hex("x"); }).join();
          } else {
            vendrel::Sha256Hex("x");
          }
          ::_exit(0);
        },
        testing::ExitedWithCode(1),
        "^[0-9/]+ [0-9:]+ out of memory while describing 'src'\n$");
  }
  // Inside TryAllocating the report is a failure the caller sees, and the fetch that failed
  // is made again once the library can.
  EXPECT_EXIT(
      {
        vendrel::GuardProcess();
        failing_step = "fetch";
        vendrel::SetDigestFaultHook(&FailStep);
        const bool made = vendrel::TryAllocating([] { vendrel::Sha256Hex("x"); });
        vendrel::SetDigestFaultHook(nullptr);
        const bool right = vendrel::Sha256Hex("abc").substr(0, 8) == "ba7816bf";
        ::_exit(!made && right ? 3 : 4);
      },
      testing::ExitedWithCode(3), "");
}

}  // namespace
