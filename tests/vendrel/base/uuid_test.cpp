/*
 * Checks the text, batching and failure handling of NewUid by swapping its random source through
 * SetRandomSource. Sources with known bytes make the expected uids exact and the draws countable,
 * while the system source is checked only for form and distinctness. The installed source is
 * shared by the whole process, so the fixture resets it after each test.
 */
#include "vendrel/base/uuid.h"

#include <gtest/gtest.h>

#include <set>

namespace vendrel {
namespace {

// Hands out the bytes 0, 1, 2, ... and counts its calls.
int counting_calls = 0;
unsigned counting_next = 0;
bool CountingSource(unsigned char* out, size_t n, std::string*) {
  ++counting_calls;
  // The cast wraps, so 0xff is followed by 0x00 while the counter itself runs on.
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(counting_next++);
  return true;
}

bool FailingSource(unsigned char*, size_t, std::string* err) {
  *err = "entropy pool gone";
  return false;
}

class UidTest : public ::testing::Test {
 protected:
  void TearDown() override { SetRandomSource(nullptr); }
};

TEST_F(UidTest, SetsVersionAndVariantBitsAndKeepsTheRest) {
  counting_calls = 0;
  counting_next = 0;
  SetRandomSource(CountingSource);
  // Bytes 00..0f: byte 6 (0x06) becomes 0x46, byte 8 (0x08) becomes 0x88.
  EXPECT_EQ(NewUid(), "00010203-0405-4607-8809-0a0b0c0d0e0f");
  // Bytes f0..ff: byte 6 (0xf6) becomes 0x46, byte 8 (0xf8) becomes 0xb8.
  counting_next = 0xf0;
  // Installing the same source again must drop what is left of the first batch, or the next uid
  // would start at byte 0x10 instead of 0xf0.
  SetRandomSource(CountingSource);
  EXPECT_EQ(NewUid(), "f0f1f2f3-f4f5-46f7-b8f9-fafbfcfdfeff");
}

TEST_F(UidTest, DrawsFromTheSourceInBatches) {
  counting_calls = 0;
  counting_next = 0;
  SetRandomSource(CountingSource);
  for (int i = 0; i < 256; ++i) NewUid();
  EXPECT_EQ(counting_calls, 1);
  // The first draw covered 256 uids, so the 257th needs a second one.
  NewUid();
  EXPECT_EQ(counting_calls, 2);
}

// xxxxxxxx-xxxx-4xxx-Vxxx-xxxxxxxxxxxx with lower-case hexadecimal digits, V one of 8 9 a b.
bool IsVersion4Text(const std::string& uid) {
  if (uid.size() != 36) return false;
  for (size_t i = 0; i < uid.size(); ++i) {
    char c = uid[i];
    bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    // Rejects both a hyphen out of place and another character where a hyphen belongs.
    if (hyphen != (c == '-')) return false;
    if (!hyphen && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return uid[14] == '4' && std::string_view("89ab").find(uid[19]) != std::string_view::npos;
}

TEST_F(UidTest, SystemSourceGivesDistinctVersion4Texts) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string uid = NewUid();
    ASSERT_TRUE(IsVersion4Text(uid)) << uid;
    seen.insert(uid);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST_F(UidTest, FailingSourceIsAFatalStop) {
  // The statement runs in a child process, so neither the failing source nor the exit reaches the
  // other tests.
  EXPECT_EXIT(
      {
        SetRandomSource(FailingSource);
        NewUid();
      },
      ::testing::ExitedWithCode(2), "^panic: entropy pool gone\n");
}

}  // namespace
}  // namespace vendrel
