#include "vendrel/hash.h"

#include <gtest/gtest.h>

#include <string>

#include "support/fixtures.h"
#include "support/run.h"

namespace {

using testing_support::TempDir;
using testing_support::WriteFile;

struct Vector {
  const char* name;
  std::string data;
  const char* digest;
};

const Vector kVectors[] = {
    {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    // Larger than the read buffer, so the digest spans several reads.
    {"a million a", std::string(1000000, 'a'),
     "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(HashTest, DigestsFilesWithTheAlgorithmTextRecordedUnchanged) {
  TempDir dir;
  for (const Vector& v : kVectors) {
    EXPECT_EQ(vendrel::Sha256Hex(v.data), v.digest) << v.name;
    const std::string path = dir / "file.bin";
    WriteFile(path, v.data);
    for (const char* algo : {"SHA256", "MD5", "", "sha-512 please"}) {
      const vendrel::hash h = vendrel::NewVendrelHash(algo, path, "", "");
      EXPECT_EQ(h.Algo, algo) << v.name;
      EXPECT_EQ(h.Value, v.digest) << v.name << " with " << algo;
      EXPECT_FALSE(h.Signed) << v.name;
    }
  }
}

TEST(HashTest, AGivenValueAndTheSignKeyLeaveTheFilesAlone) {
  TempDir dir;
  const std::string missing = dir / "no such file";
  const vendrel::hash given = vendrel::NewVendrelHash("SHA256", missing, "cafe", "");
  EXPECT_EQ(given.Algo, "SHA256");
  EXPECT_EQ(given.Value, "cafe");
  EXPECT_FALSE(given.Signed);

  const vendrel::hash signed_given = vendrel::NewVendrelHash("", missing, "x", dir / "no key");
  EXPECT_EQ(signed_given.Value, "x");
  EXPECT_TRUE(signed_given.Signed);

  const std::string path = dir / "a.csv";
  WriteFile(path, "abc");
  const vendrel::hash h = vendrel::NewVendrelHash("SHA256", path, "", dir / "no key");
  EXPECT_EQ(h.Value, kVectors[1].digest);
  EXPECT_TRUE(h.Signed);
}

TEST(HashDeathTest, AFileThatCannotBeReadIsAFatalLogLine) {
  TempDir dir;
  EXPECT_EXIT(vendrel::NewVendrelHash("SHA256", dir / "gone.csv", "", ""),
              testing::ExitedWithCode(1),
              "^[0-9/]+ [0-9:]+ open [^\n]*/gone.csv: No such file or directory\n$");
  const testing_support::FailingFile unreadable = testing_support::UnreadableFile();
  if (unreadable.path.empty()) GTEST_SKIP() << "no unreadable regular file on this system";
  EXPECT_EXIT(vendrel::NewVendrelHash("SHA256", unreadable.path, "", ""),
              testing::ExitedWithCode(1),
              "^[0-9/]+ [0-9:]+ read [^\n]*: " + unreadable.reason + "\n$");
}

}  // namespace
