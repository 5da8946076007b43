/*
 * Checks how a file on disk becomes a Resource. The helper Build runs the two steps by hand:
 * MeasureFile gathers a FileFacts, and BuildResource joins it with a configuration and the fixed
 * time kNow; NewVendrelResource covers both in one call. Either way a resource and a failure text
 * come back, while reports go to stderr, where tests capture them, or end the process, which the
 * death tests look for in a child. The random source and the hooks for faults and reads are set
 * for the whole process, so a test that sets one in this process must have it put back, by
 * TearDown or by hand.
 */
#include "vendrel/tree/resource.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/run.h"
#include "vendrel/base/contentfile.h"
#include "vendrel/base/hash.h"
#include "vendrel/base/uuid.h"

namespace {

using testing_support::StripLogDates;
using testing_support::TempDir;
using testing_support::WriteFile;
using vendrel::Resource;
using vendrel::Timestamp;

// 2021-03-10T15:42:07.25Z; the tests run in UTC.
constexpr int64_t kNowSeconds = 1615390927;
// The quarter second is there to show whether an expiry keeps the time of day: "7:0:0" must drop
// it and land on midnight, while "0:0:0:1:0:0" must carry the 250000000 nanoseconds over.
const Timestamp kNow{kNowSeconds, 250000000, 0};
// 2028-03-10T00:00:00Z: "7:0:0" at kNow.
const Timestamp kSevenYears{vendrel::DaysFromCivil(2028, 3, 10) * 86400, 0, 0};
// The modification time given to the test files: 2020-01-02T03:04:05.123456789Z.
const Timestamp kMtime{1577934245, 123456789, 0};

// Fills the buffer with 0, 1, 2 and so on, which makes the identifier predictable: a test can then
// compare the whole Uid with a literal.
bool CountingSource(unsigned char* out, size_t n, std::string*) {
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(i);
  return true;
}

// Reports failure through both channels, the false result and the text in err. The text comes back
// after "panic: " in the death test below, so the two strings must stay the same.
bool FailingSource(unsigned char*, size_t, std::string* err) {
  *err = "getrandom: Function not implemented";
  return false;
}

// The baseline that tests copy and then alter one or a few fields of. The title is the exact word
// that makes Title the file's name, and the empty signKey_File leaves the digest unsigned.
vendrel::configuration Config() {
  vendrel::configuration c;
  c.title = "documentName";
  c.author = "Ann Example";
  c.state = "active";
  c.expires = "7:0:0";
  c.encoding = "UTF-8";
  c.hashAlgorithm = "SHA256";
  c.signKey_File = "";
  return c;
}

// Sets the access and the modification time alike. Call it after the last write, since writing
// moves the modification time again. A failed ASSERT here returns from this helper and marks the
// test failed, but the calling test runs on.
void SetMtime(const std::string& path, const Timestamp& t) {
  const struct timespec times[2] = {{t.unix_seconds, t.nanos}, {t.unix_seconds, t.nanos}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Puts a backslash before each character that a regular expression would interpret, so that
// "a.csv" becomes "a\.csv" and a dot in a path cannot match some other character.
std::string Quoted(const std::string& text) {  // for a death test's regular expression
  std::string out;
  for (char c : text) {
    if (std::strchr(".[]()*+?{}|^$\\", c)) out += '\\';
    out += c;
  }
  return out;
}

// Binds a unix socket at `path` (a file that exists but cannot be opened).
int BindSocket(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address was zeroed and at most one byte less than the field is copied, so the name stays
  // terminated. A longer path would be cut short and the socket bound under another name, so the
  // test directory's path has to be short. The caller owns the returned descriptor; the socket's
  // file stays after it is closed.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  return fd;
}

// Passes the same two choices to both steps, because BuildResource has to know which of the facts
// were asked for. excludeHash is turned round on the way: the library functions take "digest
// wanted". Using kNow in place of the clock is what lets tests compare IssueDate and Expires
// exactly.
std::pair<Resource, std::string> Build(const vendrel::configuration& c, const std::string& path,
                                       bool excludeHash = false, bool extendAttributes = true) {
  vendrel::ContentBuffer buffer;
  const vendrel::FileFacts facts = vendrel::MeasureFile(path, !excludeHash, extendAttributes,
                                                        buffer);
  return vendrel::BuildResource(c, path, "sales/" + facts.name, !excludeHash, extendAttributes,
                                facts, kNow);
}

// Expects one attribute for each entry of counts, in order. With an empty counts the list must
// still be present, just without entries. The size is asserted before the loop, so the index stays
// within the resource's list.
void ExpectAttributes(const Resource& r, const std::vector<std::string>& counts,
                      const std::string& context) {
  ASSERT_TRUE(r.Attributes.has_value()) << context;
  ASSERT_EQ(r.Attributes->size(), counts.size()) << context;
  for (size_t i = 0; i < counts.size(); ++i) {
    const vendrel::Attribute& a = (*r.Attributes)[i];
    EXPECT_EQ(a.Category + "|" + a.Name + "|" + a.Function + "|" + a.Comparison + "|" + a.Value,
              "dataset|records|count|EQ|" + counts[i])
        << context;
  }
}

// Every field but Uid, IssueDate and Expires, for comparing two descriptions.
std::string Describe(const Resource& r, bool with_times = true) {
  std::string s = r.Title + "|" + r.DocumentName + "|" + r.State + "|" + r.Author + "|" +
                  std::to_string(r.Length) + "|" + r.Hash.Algo + "|" + r.Hash.Value + "|" +
                  (r.Hash.Signed ? "signed" : "unsigned") + "|" + r.Description + "|" + r.Url +
                  "|" + r.Version + "|" + r.Content_Type + "|" + r.Encoding + "|" +
                  r.Compression + "|" + r.Encryption + "|";
  if (with_times) {
    s += std::to_string(r.Modified.unix_seconds) + "." + std::to_string(r.Modified.nanos) +
         "@" + std::to_string(r.Modified.offset_seconds) + "|";
  }
  // An absent list ends the text with "null", whereas a present but empty one adds nothing, so the
  // two cannot compare equal.
  if (!r.Attributes) return s + "null";
  for (const vendrel::Attribute& a : *r.Attributes) {
    s += a.Category + "," + a.Name + "," + a.Function + "," + a.Comparison + "," + a.Value + ";";
  }
  return s;
}

// Compares with a default Resource, and also pins the default itself to a literal: without that
// second check, a changed default would alter both sides of the first one and go unnoticed. The
// three fields that Describe leaves out are checked one by one.
void ExpectEmpty(const Resource& r, const std::string& context) {
  EXPECT_EQ(Describe(r), Describe(Resource{})) << context;
  EXPECT_EQ(Describe(Resource{}), "||||0|||unsigned||||||||-62135596800.0@0|null");
  EXPECT_EQ(r.Uid, "") << context;
  EXPECT_EQ(r.IssueDate, vendrel::kZeroTimestamp) << context;
  EXPECT_EQ(r.Expires, vendrel::kZeroTimestamp) << context;
}

// Gives each test its own directory and the counting random source, and puts the default source
// back afterwards so that later tests are not left with fixed identifiers. The time zone is set
// once for the suite, replacing whatever the environment held, and tzset makes the C library take
// it up.
class ResourceTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  void SetUp() override { vendrel::SetRandomSource(CountingSource); }
  void TearDown() override { vendrel::SetRandomSource(nullptr); }

  TempDir dir_;
};

using ResourceDeathTest = ResourceTest;

TEST_F(ResourceTest, EveryFieldOfASmallFile) {
  const std::string path = dir_ / "2026-q1.csv";
  // Three rows but two line feeds, as the last row has none; the expected count is therefore "2".
  // The carriage returns count towards the length, 15 + 10 + 8 = 33 bytes, but not as lines.
  const std::string contents = "region,amount\r\nnorth,10\r\nsouth,12";
  WriteFile(path, contents);
  SetMtime(path, kMtime);

  testing::internal::CaptureStderr();
  const auto [r, failure] = Build(Config(), path);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(failure, "");
  EXPECT_EQ(r.Title, "2026-q1.csv");
  // The source's bytes 00 to 0f in order, apart from the two places where a random UUID carries
  // its version and variant: byte 06 becomes 46 and byte 08 becomes 88.
  EXPECT_EQ(r.Uid, "00010203-0405-4607-8809-0a0b0c0d0e0f");
  EXPECT_EQ(r.DocumentName, "2026-q1.csv");
  EXPECT_EQ(r.IssueDate, kNow);
  EXPECT_EQ(r.Modified, kMtime);
  // Seven years on, at midnight: the 15:42:07.25 of kNow is gone. The six-part value further down
  // adds one hour, 3600 seconds, and keeps the fraction.
  EXPECT_EQ(r.Expires, kSevenYears);
  EXPECT_EQ(r.State, "active");
  EXPECT_EQ(r.Author, "Ann Example");
  EXPECT_EQ(r.Length, static_cast<int64_t>(contents.size()));
  EXPECT_EQ(r.Hash.Algo, "SHA256");
  EXPECT_EQ(r.Hash.Value, vendrel::Sha256Hex(contents));
  EXPECT_FALSE(r.Hash.Signed);
  EXPECT_EQ(r.Url, "sales/2026-q1.csv");
  EXPECT_EQ(r.Encoding, "UTF-8");
  // The joined text is empty exactly when each of the five fields is, so one check covers them.
  EXPECT_EQ(r.Description + r.Version + r.Content_Type + r.Compression + r.Encryption, "");
  ExpectAttributes(r, {"2"}, "small file");

  // The settings are copied as they stand; a sign-key name only marks the digest signed.
  vendrel::configuration other = Config();
  other.hashAlgorithm = "MD5";
  other.signKey_File = dir_ / "no such key";
  other.state = "";
  other.author = "Bob";
  other.encoding = "latin1";
  other.expires = "0:0:0:1:0:0";
  const Resource o = Build(other, path).first;
  EXPECT_EQ(o.Hash.Algo, "MD5");
  EXPECT_EQ(o.Hash.Value, vendrel::Sha256Hex(contents));
  EXPECT_TRUE(o.Hash.Signed);
  EXPECT_EQ(o.State + "|" + o.Author + "|" + o.Encoding, "|Bob|latin1");
  EXPECT_EQ(o.Expires, (Timestamp{kNowSeconds + 3600, 250000000, 0}));
}

// The match is exact in case and length, so a trailing space already defeats it. A title that does
// not match gives an empty Title, not the configured text, even where that text happens to be the
// file's own name. DocumentName does not depend on the setting.
TEST_F(ResourceTest, TitleOnlyForTheExactWord) {
  const std::string path = dir_ / "notes.txt";
  WriteFile(path, "x");
  const std::pair<const char*, const char*> cases[] = {
      {"documentName", "notes.txt"}, {"DocumentName", ""}, {"documentName ", ""},
      {"documentname", ""},          {"", ""},             {"notes.txt", ""},
  };
  for (const auto& [title, expected] : cases) {
    vendrel::configuration c = Config();
    c.title = title;
    const Resource r = Build(c, path).first;
    EXPECT_EQ(r.Title, expected) << "title '" << title << "'";
    EXPECT_EQ(r.DocumentName, "notes.txt");
  }
}

TEST_F(ResourceTest, MissingFilesAndDanglingLinksAreOneLogLineAndTheEmptyResource) {
  ASSERT_EQ(::symlink("nowhere.csv", (dir_ / "dangling.csv").c_str()), 0);
  WriteFile(dir_ / "plain", "x");
  // Four ways of not being there. The first name has quotes, a percent sign and a non-ASCII
  // letter, which must reach the message unaltered. The dangling link exists itself, but its
  // target does not. The last path fails with a different system error, ENOTDIR, and must still be
  // reported as a missing file.
  const std::string paths[] = {
      dir_ / "no 'such' file %v ü.csv",
      dir_ / "dangling.csv",
      dir_ / "missing-dir/a.csv",
      dir_ / "plain/a.csv",  // a file where a directory should be
  };
  for (const std::string& path : paths) {
    // The outcome may not depend on whether a digest was asked for: a missing file is reported
    // once, and the same text is returned as the failure.
    for (bool excludeHash : {false, true}) {
      testing::internal::CaptureStderr();
      const auto [r, failure] = vendrel::NewVendrelResource(Config(), path, "u", excludeHash, true);
      const std::string log = testing::internal::GetCapturedStderr();
      const std::string text = "'" + path + "' file does not exist.";
      EXPECT_EQ(StripLogDates(log), text + "\n") << path;
      EXPECT_NE(log, text + "\n") << "the log line carries its date";
      EXPECT_EQ(failure, text);
      ExpectEmpty(r, path);
    }
  }
}

TEST_F(ResourceTest, OtherStatusFailuresLeaveTheFileOut) {
  const std::string path = dir_ / "loop";
  // A link to itself, so following it fails with ELOOP. That is not taken for a missing file: the
  // message has the form of the failed call, the path and the system's reason. As with a missing
  // file, the run goes on with an empty resource.
  ASSERT_EQ(::symlink("loop", path.c_str()), 0);
  testing::internal::CaptureStderr();
  const auto [r, failure] = vendrel::NewVendrelResource(Config(), path, "u", false, true);
  const std::string text = "stat " + path + ": Too many levels of symbolic links";
  EXPECT_EQ(StripLogDates(testing::internal::GetCapturedStderr()), text + "\n");
  EXPECT_EQ(failure, text);
  ExpectEmpty(r, path);
}

// The names come from the link, while length, time, digest and count come from what it points to.
// The link's text is relative, so it is resolved from the directory holding the link and not from
// the working directory.
TEST_F(ResourceTest, ALinkIsDescribedByItsNameAndItsTarget) {
  const std::string target = dir_ / "data/real.csv";
  const std::string contents = "a\nb\nc\n";
  WriteFile(target, contents);
  SetMtime(target, kMtime);
  const std::string link = dir_ / "link.csv";
  ASSERT_EQ(::symlink("data/real.csv", link.c_str()), 0);

  const Resource r = Build(Config(), link).first;
  EXPECT_EQ(r.DocumentName, "link.csv");
  EXPECT_EQ(r.Title, "link.csv");
  EXPECT_EQ(r.Length, 6);
  EXPECT_EQ(r.Modified, kMtime);
  EXPECT_EQ(r.Hash.Value, vendrel::Sha256Hex(contents));
  ExpectAttributes(r, {"3"}, "link");
}

TEST_F(ResourceTest, DigestAndCountAreEachLeftOutOnRequest) {
  const std::string path = dir_ / "a.csv";
  const std::string contents = "1\n2\n";
  WriteFile(path, contents);
  const std::string sha = vendrel::Sha256Hex(contents);
  struct Case {
    bool excludeHash, extendAttributes;
    std::string algo, value;
    std::vector<std::string> counts;
  };
  // Excluding the digest blanks the algorithm too, although the configuration names SHA256. The
  // length stays 4 in each row, also in the last one, where nothing is read, so it cannot rest on
  // the bytes read.
  const Case cases[] = {
      {false, true, "SHA256", sha, {"2"}},
      {true, true, "", "", {"2"}},
      {false, false, "SHA256", sha, {}},
      {true, false, "", "", {}},
  };
  for (const Case& c : cases) {
    const std::string context = "excludeHash " + std::to_string(c.excludeHash) +
                                ", extendAttributes " + std::to_string(c.extendAttributes);
    const auto [r, failure] = Build(Config(), path, c.excludeHash, c.extendAttributes);
    EXPECT_EQ(failure, "") << context;
    EXPECT_EQ(r.Hash.Algo, c.algo) << context;
    EXPECT_EQ(r.Hash.Value, c.value) << context;
    EXPECT_FALSE(r.Hash.Signed) << context;
    EXPECT_EQ(r.Length, 4) << context;
    ExpectAttributes(r, c.counts, context);  // an empty list is present, not absent
  }

  // Neither wanted: the contents are not read at all, even when they could not be opened.
  vendrel::ContentBuffer buffer;
  // Both flags off: the zero bytes_read shows that the contents were skipped and not merely left
  // out of the result.
  const vendrel::FileFacts facts = vendrel::MeasureFile(path, false, false, buffer);
  EXPECT_EQ(facts.bytes_read, 0);
  EXPECT_EQ(facts.digest_hex, "");
  EXPECT_EQ(facts.line_feeds, 0);
  const std::string socket_path = dir_ / "s.sock";
  const int fd = BindSocket(socket_path);
  testing::internal::CaptureStderr();
  const auto [s, failure] = Build(Config(), socket_path, true, false);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(failure, "");
  EXPECT_EQ(s.DocumentName, "s.sock");
  ::close(fd);
}

TEST_F(ResourceTest, TwoBuildsDifferOnlyInIdentifierAndDates) {
  // Goes back to the default random source. The counting source would hand both builds the same
  // bytes, and the identifiers could not differ.
  vendrel::SetRandomSource(nullptr);
  const std::string path = dir_ / "same.csv";
  WriteFile(path, "x\ny\n");
  const auto [a, fa] = vendrel::NewVendrelResource(Config(), path, "same.csv", false, true);
  const auto [b, fb] = vendrel::NewVendrelResource(Config(), path, "same.csv", false, true);
  EXPECT_EQ(fa + fb, "");
  EXPECT_EQ(Describe(a), Describe(b));
  EXPECT_NE(a.Uid, b.Uid);
  // 32 hexadecimal digits and four hyphens.
  EXPECT_EQ(a.Uid.size(), 36u);
  EXPECT_LE(a.IssueDate.unix_seconds, b.IssueDate.unix_seconds);
  EXPECT_EQ(a.Expires, b.Expires);  // midnight, unless the day changed between the two
  EXPECT_EQ(a.Expires.nanos, 0);
}

// The contents of one table row and what the content pass must find in them. The digests
// are the published SHA-256 test vectors and, for the other contents, those of an
// independent tool.
struct ContentCase {
  const char* name;
  std::string contents;
  const char* digest;
  int64_t line_feeds;
};

// Each position must be less than size, as the string is indexed without a check. Positions should
// be distinct too: a repeated one sets the same byte again, and the text would hold fewer line
// feeds than the list has entries.
std::string WithLineFeedsAt(size_t size, const std::vector<size_t>& positions) {
  std::string text(size, 'x');
  for (size_t at : positions) text[at] = '\n';
  return text;
}

// ContentBuffer's size, the length of one read; the pass digests and counts 16384-byte
// slices of each read.
constexpr size_t kReadSize = 256 * 1024;

std::vector<ContentCase> ContentCases() {
  std::string crlf_lines;
  // The lines vary in length, from 12 to 16 bytes, so their ends fall at shifting offsets.
  // Together they make 468890 bytes, which is more than one read of 262144 and less than two.
  for (int i = 0; i < 30000; ++i) crlf_lines += "line " + std::to_string(i) + ",a,b\r\n";
  std::string every_byte;
  // 1048576 bytes, exactly four full reads with no remainder. The line feed is one of the 256
  // values, so it turns up once in each run of 256, 4096 times in all. The zero bytes show that
  // the contents are not handled as a terminated string.
  for (int i = 0; i < 4096 * 256; ++i) every_byte.push_back(static_cast<char>(i % 256));
  const size_t k = kReadSize;
  // The boundary rows put line feeds on the last byte of a slice or read and on the first byte of
  // the next, such as 16383 and 16384, where a counter that is off by one would miss or repeat
  // one. The read row is three full reads and five bytes more, with a line feed on the very last
  // byte, 3 * k + 4.
  return {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", 0},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", 0},
      {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1", 0},
      {"a million a, several reads", std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0", 0},
      {"two lines", "a\nb\n", "911169ddaaf146aff539f58c26c489af3b892dff0fe283c1c264c65ae5aa59a2",
       2},
      {"no final line feed", "a\nb",
       "7e18f737311b2dc3b2f269dd78396b0351f14fb66efa879f768cb23181883c78", 1},
      {"carriage returns only", "a\rb\r",
       "95214dcabd7c592744f2ed461262a22b05fc1b2fd6f332bc83d0acf23193f15b", 0},
      {"CR LF", "a\r\nb\r\n", "58055bdcc73787eb88c78d36f0b4939e9c5dc1c3ad17e25cc85a6833cf1a0cab",
       2},
      {"only line feeds", std::string(100000, '\n'),
       "dfaa58d53bfd69721640839b11946d66a6feca615428c09984c93caa719b6370", 100000},
      {"CR LF lines over two reads", crlf_lines,
       "2f97f5c580250a00f13077209480cd8fa7446f73449c00b2ae7efe7b213bbe11", 30000},
      {"line feeds on the slice boundaries",
       WithLineFeedsAt(70000, {0, 16383, 16384, 32767, 32768, 65535, 65536, 69999}),
       "fcf8b90d2815baa0db4403fa4f35cbc9533f366deef57ff9bb6045064989d038", 8},
      {"line feeds on the read boundaries",
       WithLineFeedsAt(3 * k + 5, {0, 16383, 16384, 32767, 32768, k - 1, k, k + 1, 2 * k, 3 * k,
                                   3 * k + 4}),
       "73ba476ae1264c0988192f5944e807405039f05f4425bc083338049d2b145e47", 11},
      {"every byte value", every_byte,
       "fbbab289f7f94b25736c58be46a994c441fd02552cc6022352e3d86d2fab7c83", 4096},
  };
}

// Picks out the step by its name, so the hook makes the creation of a context fail and lets other
// steps through.
bool FailContext(const char* step) { return std::strcmp(step, "context") == 0; }

// Each measuring thread digests every file on one context of the library's, started over:
// once a thread has one, it needs no other, even when the library could make no more.
TEST_F(ResourceTest, AThreadDigestsEveryFileOnOneContext) {
  WriteFile(dir_ / "a.txt", "abc");
  WriteFile(dir_ / "b.txt", "abc");
  // This style starts the test program anew for the child, so the child begins without whatever
  // earlier tests set up in this process, a digest context included.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The first file is digested before the fault is switched on, the second after it. Both hold
  // "abc", so the digests must agree; the prefix check rules out that they agree by both being
  // empty. Exit code 3 means success and 4 a mismatch. The hook is set in the child alone and ends
  // with it, so nothing needs resetting here.
  EXPECT_EXIT(
      {
        vendrel::ContentBuffer buffer;
        const std::string first =
            vendrel::MeasureFile(dir_ / "a.txt", true, false, buffer).digest_hex;
        vendrel::SetDigestFaultHook(&FailContext);
        const std::string second =
            vendrel::MeasureFile(dir_ / "b.txt", true, false, buffer).digest_hex;
        ::_exit(first == second && first.substr(0, 8) == "ba7816bf" ? 3 : 4);
      },
      testing::ExitedWithCode(3), "");
}

// Each file is handed over as the walk of generation hands it (by name in its open
// directory), measured in one pass and built into its resource.
TEST_F(ResourceTest, DigestAndLineFeedsOfOnePass) {
  vendrel::ContentBuffer buffer;
  ASSERT_EQ(buffer.size(), kReadSize) << "the rows' read boundaries";
  const int fd = ::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const vendrel::DirectoryRef dir = std::make_shared<const vendrel::Directory>(fd);
  // The entry is given by directory and name, while path is a different text, "tree/data.csv",
  // which the test does not create. The contents therefore have to be found through the open
  // directory.
  const vendrel::EntryLocation where{dir, "data.csv", vendrel::EntryType::kRegular};
  const std::string path = "tree/data.csv";
  for (const ContentCase& c : ContentCases()) {
    SCOPED_TRACE(c.name);
    // The same file and the same buffer serve each row in turn. A short row after a long one, such
    // as "two lines" after the million letters, thus also shows that bytes left in the buffer are
    // not digested or counted again.
    WriteFile(dir_ / "data.csv", c.contents);
    const vendrel::FileFacts facts = vendrel::MeasureFile(where, path, true, true, buffer);
    EXPECT_EQ(facts.digest_hex, c.digest);
    EXPECT_EQ(facts.line_feeds, c.line_feeds);
    EXPECT_EQ(facts.bytes_read, static_cast<int64_t>(c.contents.size()));
    EXPECT_EQ(facts.size, static_cast<int64_t>(c.contents.size()));
    EXPECT_EQ(facts.open_error + facts.read_error, "");
    EXPECT_FALSE(facts.changed);

    testing::internal::CaptureStderr();
    const auto [r, failure] =
        vendrel::BuildResource(Config(), path, "file://data.csv", true, true, facts, kNow);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(failure, "");
    EXPECT_EQ(r.Hash.Value, c.digest);
    EXPECT_EQ(r.Length, static_cast<int64_t>(c.contents.size()));
    ExpectAttributes(r, {std::to_string(c.line_feeds)}, c.name);

    // Counted alone, or digested alone, the figures are the same.
    EXPECT_EQ(vendrel::MeasureFile(where, path, false, true, buffer).line_feeds, c.line_feeds);
    EXPECT_EQ(vendrel::MeasureFile(where, path, true, false, buffer).digest_hex, c.digest);
  }
}

// A file found unchanged gets the facts a read of it gives, every field but the bytes read
// (which count only what was read): the reuse of UPDATE holds no field of its own to forget.
TEST_F(ResourceTest, TheFactsOfAnUnchangedFileAreThoseOfARead) {
  vendrel::ContentBuffer buffer;
  const std::string path = dir_ / "data.csv";
  WriteFile(dir_ / "data.csv", "a,b\n1,2\n3");
  vendrel::FileFacts read = vendrel::MeasureFile(path, true, true, buffer);
  ASSERT_TRUE(read.regular);
  ASSERT_EQ(read.line_feeds, 2);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Takes the status from a fresh stat and the size, digest and count from the earlier
  // measurement, which stand in for recorded values. The contents are not read, so bytes_read is 0
  // and has to be levelled in the other set before the two are compared.
  const vendrel::FileFacts reused =
      vendrel::FileFacts::OfUnchangedFile(path, st, read.size, read.digest_hex, read.line_feeds);
  EXPECT_EQ(reused.bytes_read, 0);
  read.bytes_read = 0;
  EXPECT_TRUE(reused == read);
}

// The algorithm text is recorded as it stands, the digest being SHA-256 whatever it says; a
// sign-key name only marks the digest signed (the key file is never opened).
TEST_F(ResourceTest, TheAlgorithmTextIsRecordedAsItStands) {
  const std::string path = dir_ / "a.csv";
  WriteFile(path, "abc");
  struct Row {
    const char* name;
    const char* algo;
    std::string sign_key;
    bool is_signed;
  };
  const Row rows[] = {
      {"SHA256", "SHA256", "", false},
      {"another algorithm's name", "MD5", "", false},
      {"empty", "", "", false},
      {"free text", "sha-512 please", "", false},
      {"a sign key that does not exist", "SHA256", dir_ / "no such key", true},
  };
  for (const Row& row : rows) {
    vendrel::configuration c = Config();
    c.hashAlgorithm = row.algo;
    c.signKey_File = row.sign_key;
    const auto [r, failure] = Build(c, path);
    EXPECT_EQ(failure, "") << row.name;
    EXPECT_EQ(r.Hash.Algo, row.algo) << row.name;
    EXPECT_EQ(r.Hash.Value, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad")
        << row.name;
    EXPECT_EQ(r.Hash.Signed, row.is_signed) << row.name;
  }
}

// Only regular files are read: everything else that is not a directory is described by its
// status alone, never opened, whatever it would deliver.
TEST_F(ResourceTest, WhatIsNotARegularFileIsDescribedByItsStatusAlone) {
  const std::string fifo = dir_ / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  // A writer that keeps the pipe open with data in it: the data stay where they are.
  const int writer = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  // Five bytes with two line feeds: had the pipe been read, the length or the count below would
  // not be 0.
  ASSERT_EQ(::write(writer, "p\nq\nr", 5), 5);
  const std::string zero = dir_ / "zero";
  // Reading this device has no end, so an attempt to digest it would hang. Going through a link
  // also shows that the kind of the target decides, not that of the link.
  ASSERT_EQ(::symlink("/dev/zero", zero.c_str()), 0);
  const std::string sock = dir_ / "s.sock";
  const int sock_fd = BindSocket(sock);
  for (const std::string& path : {fifo, zero, sock}) {
    testing::internal::CaptureStderr();
    const auto [r, failure] = vendrel::NewVendrelResource(Config(), path, "u", false, true);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << path;
    EXPECT_EQ(failure, "") << path;
    EXPECT_EQ(r.DocumentName, path.substr(path.rfind('/') + 1));
    EXPECT_EQ(r.Length, 0) << path;
    // A digest was asked for, so the resource carries the one of empty contents. That differs from
    // an excluded digest, where the value is blank.
    EXPECT_EQ(r.Hash.Value, vendrel::Sha256Hex("")) << path;
    ExpectAttributes(r, {"0"}, path);
  }
  // Larger than the five bytes written, so a result of 5 means that precisely those were still
  // waiting. The descriptor is non-blocking: an emptied pipe would give -1 here and not a hang.
  char left[8];
  EXPECT_EQ(::read(writer, left, sizeof left), 5) << "the FIFO was not read";
  ::close(writer);
  ::close(sock_fd);
}

TEST_F(ResourceTest, LinksToDirectoriesAndTheExcludedFileAreLeftOut) {
  WriteFile(dir_ / "v2/data.csv", "x\n");
  ASSERT_EQ(::symlink("v2", (dir_ / "latest").c_str()), 0);
  // Both are left out with a log line, but the wording tells a link to a directory from the
  // directory itself.
  const std::string cases[][2] = {
      {dir_ / "latest", "'" + dir_ / "latest" + "' is a link to a directory, not described"},
      {dir_ / "v2", "'" + dir_ / "v2" + "' is a directory, not described"},
  };
  for (const auto& [path, text] : cases) {
    testing::internal::CaptureStderr();
    const auto [r, failure] = vendrel::NewVendrelResource(Config(), path, "u", false, true);
    EXPECT_EQ(StripLogDates(testing::internal::GetCapturedStderr()), text + "\n");
    EXPECT_EQ(failure, text);
    ExpectEmpty(r, path);
  }

  // The excluded file is recognised through a link too, and is not read.
  ASSERT_EQ(::symlink("v2/data.csv", (dir_ / "alias.csv").c_str()), 0);
  // Taken once the file exists, as an identity is known only for a file that can be found; the
  // check at the end of the test covers the other case. The alias is matched as well, so it is the
  // file that is compared and not the path's text.
  const vendrel::FileIdentity output = vendrel::IdentityOf(dir_ / "v2/data.csv");
  ASSERT_TRUE(output.known);
  vendrel::ContentBuffer buffer;
  for (const std::string& path : {dir_ / "v2/data.csv", dir_ / "alias.csv"}) {
    const vendrel::FileFacts facts = vendrel::MeasureFile(
        vendrel::EntryLocation{nullptr, path, vendrel::EntryType::kUnknown}, path, true, true,
        buffer, &output);
    EXPECT_TRUE(facts.excluded) << path;
    EXPECT_EQ(facts.bytes_read, 0) << path;
    testing::internal::CaptureStderr();
    const auto [r, failure] =
        vendrel::BuildResource(Config(), path, "u", true, true, facts, kNow);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "no report";
    // Unlike the directories above, the excluded file is dropped without a log line. The failure
    // text is still set, and that is how a caller learns that the resource is empty.
    EXPECT_NE(failure, "");
    ExpectEmpty(r, path);
  }
  EXPECT_FALSE(vendrel::IdentityOf(dir_ / "none").known);
}

// A file that changes between the status taken through its descriptor and the read.
void (*g_change)(const std::string& path) = nullptr;
// The hook is a plain function and cannot carry state, so the change to make is passed through
// g_change. While that is null the hook does nothing and may stay installed.
void ChangeBeforeRead(const std::string& path, int) {
  if (g_change != nullptr) g_change(path);
}

TEST_F(ResourceTest, OneVersionOfAFileWhateverHappensToItWhileItIsRead) {
  const std::string first = "one\ntwo\nthree\n";  // 14 bytes, 3 lines
  struct Row {
    const char* what;
    void (*change)(const std::string& path);
    std::string described;  // the bytes the resource is of
    bool changed;           // the log line
  } rows[] = {
      {"replaced by a rename",
       [](const std::string& path) {
         // The rename gives the name to another file, while the open descriptor still refers to
         // the old one. All 14 old bytes are read and nothing is logged, because the file being
         // read did not change.
         WriteFile(path + ".new", "a whole other version\n\n");
         ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
       },
       first, false},
      {"appended to",
       [](const std::string& path) {
         // The file grows from 14 to 24 bytes, yet the resource describes the first 14: the
         // reading stops at the size that the status gave.
         const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
         ASSERT_EQ(::write(fd, "four\nfive\n", 10), 10);
         ::close(fd);
       },
       first, true},
      {"truncated",
       [](const std::string& path) { ASSERT_EQ(::truncate(path.c_str(), 5), 0); },
       first.substr(0, 5), true},
      {"rewritten in place at the same size, a new time",
       [](const std::string& path) {
         // Opened without truncation, so seven bytes are overwritten and the remaining "\nthree\n"
         // stays. The size is still 14 afterwards.
         const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
         ASSERT_EQ(::write(fd, "ONE\nTWO", 7), 7);
         ::close(fd);
         // The access time is left alone and the modification time moves one minute past kMtime.
         // As the size is the same as before, comparing sizes could not reveal this change.
         const struct timespec later[2] = {{0, UTIME_OMIT}, {kMtime.unix_seconds + 60, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), later, 0), 0);
       },
       "ONE\nTWO\nthree\n", true},
  };
  vendrel::SetBeforeReadHook(ChangeBeforeRead);
  for (const Row& row : rows) {
    const std::string path = dir_ / "rotating.log";
    // Each row starts from the same contents and time, whatever the row before did to the file.
    // The time is set second because the write would overwrite it.
    WriteFile(path, first);
    SetMtime(path, kMtime);
    g_change = row.change;
    testing::internal::CaptureStderr();
    const auto [r, failure] = vendrel::NewVendrelResource(Config(), path, "u", false, true);
    const std::string log = StripLogDates(testing::internal::GetCapturedStderr());
    g_change = nullptr;
    EXPECT_EQ(failure, "") << row.what;
    EXPECT_EQ(r.Length, static_cast<int64_t>(row.described.size())) << row.what;
    EXPECT_EQ(r.Hash.Value, vendrel::Sha256Hex(row.described)) << row.what;
    ExpectAttributes(r, {std::to_string(std::count(row.described.begin(), row.described.end(),
                                                   '\n'))},
                     row.what);
    // The time belongs to the status taken before the change, so it remains kMtime even in the row
    // that sets a later one.
    EXPECT_EQ(r.Modified, kMtime) << row.what << ": the time of the version opened";
    EXPECT_EQ(log, row.changed ? "'" + path + "' changed while it was read\n" : "") << row.what;
  }
  // The fixture restores the random source but not this hook, so it has to be removed here, or
  // later tests would go on calling it.
  vendrel::SetBeforeReadHook(nullptr);
}

TEST_F(ResourceTest, AReadFailureOfTheCountAloneIsSilent) {
  const testing_support::FailingFile unreadable = testing_support::UnreadableFile();
  if (unreadable.path.empty()) GTEST_SKIP() << "no unreadable regular file on this system";
  const std::string link = dir_ / "speed";
  ASSERT_EQ(::symlink(unreadable.path.c_str(), link.c_str()), 0);
  testing::internal::CaptureStderr();
  // With the digest left out, a failing read is tolerated: the count and the length are what was
  // reached, here 0, and nothing is reported. With a digest the same file ends the run, as the
  // next test shows.
  const auto [r, failure] = Build(Config(), link, true, true);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(failure, "");
  EXPECT_EQ(r.DocumentName, "speed");
  EXPECT_EQ(r.Length, 0) << "the bytes counted";
  ExpectAttributes(r, {"0"}, "unreadable");
}

// The two ways to stop differ by exit code: a failure met for the digest is a dated log line and
// code 1, one met for the count alone is a "panic: " line and code 2. The links give the files
// names within the test directory, and the messages must show those names, not the targets.
TEST_F(ResourceDeathTest, UnreadableFilesEndTheRunWithTheFirstReportInOrder) {
  const testing_support::FailingFile unreadable = testing_support::UnreadableFile();
  const testing_support::FailingFile unopenable = testing_support::UnopenableFile();
  if (unreadable.path.empty() || unopenable.path.empty()) {
    GTEST_SKIP() << "no unreadable or unopenable regular file on this system";
  }
  const std::string bad_read = dir_ / "speed";
  ASSERT_EQ(::symlink(unreadable.path.c_str(), bad_read.c_str()), 0);
  const std::string bad_open = dir_ / "setting";
  ASSERT_EQ(::symlink(unopenable.path.c_str(), bad_open.c_str()), 0);
  const std::string date = "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

  // The digest's report: a fatal log line.
  EXPECT_EXIT(Build(Config(), bad_read), testing::ExitedWithCode(1),
              date + "read " + Quoted(bad_read) + ": " + unreadable.reason + "\n$");
  EXPECT_EXIT(Build(Config(), bad_open), testing::ExitedWithCode(1),
              date + "open " + Quoted(bad_open) + ": " + unopenable.reason + "\n$");
  EXPECT_EXIT(vendrel::NewVendrelResource(Config(), bad_open, "u", false, false),
              testing::ExitedWithCode(1),
              date + "open " + Quoted(bad_open) + ": " + unopenable.reason + "\n$");
  // The digest left out: the count's fatal stop.
  EXPECT_EXIT(Build(Config(), bad_open, true, true), testing::ExitedWithCode(2),
              "^panic: open " + Quoted(bad_open) + ": " + unopenable.reason + "\n");

  // Before the contents: the expiry rule, and before it the random source.
  vendrel::configuration bad = Config();
  // The file still cannot be opened, so two things are wrong at once and the message shows which
  // is reported first. Build measures before it builds, so the open error is already in the facts;
  // the order of the reports is settled in BuildResource.
  bad.expires = "1:2";
  EXPECT_EXIT(Build(bad, bad_open), testing::ExitedWithCode(2),
              "^panic: Expires value '1:2' is invalid\n");
  // Now three things are wrong and the random source wins, which fixes the order as identifier,
  // expiry, contents. TearDown puts the source back.
  vendrel::SetRandomSource(FailingSource);
  EXPECT_EXIT(Build(bad, bad_open), testing::ExitedWithCode(2),
              "^panic: getrandom: Function not implemented\n");
}

}  // namespace

// The quiet builder, used on the workers, either gives exactly what BuildResource gives
// (identifier aside) or declines, for every kind of facts that BuildResource would report on.
TEST(BuildQuietResource, EqualsBuildResourceOrDeclines) {
  // There is no fixture here, so the default random source is in use and this test must itself
  // undo what it sets.
  TempDir tmp;
  const std::string path = tmp / "data.csv";
  WriteFile(path, "a\nb\nc\n");
  SetMtime(path, kMtime);
  vendrel::ContentBuffer buffer;
  const vendrel::FileFacts measured = vendrel::MeasureFile(path, true, true, buffer);
  // The same dates are handed to both builders, so a difference between their results cannot come
  // from working out the times twice.
  const vendrel::ResourceDates dates{vendrel::LocalTime(kMtime.unix_seconds, kMtime.nanos), true,
                                     kSevenYears};
  // change spoils a copy of the facts or dates, digest and count are the two requests, and quiet
  // says whether the builder should accept.
  struct Row {
    const char* name;
    void (*change)(vendrel::FileFacts*, vendrel::ResourceDates*);
    bool digest, count, quiet;
  };
  // The rows with an open or read error ask for the count alone. For the read error BuildResource
  // would go on in silence, as an earlier test shows, but the quiet builder declines there too;
  // declining is the cautious answer, since BuildResource can still be called.
  const Row rows[] = {
      {"clean", [](vendrel::FileFacts*, vendrel::ResourceDates*) {}, true, true, true},
      {"no digest asked", [](vendrel::FileFacts*, vendrel::ResourceDates*) {}, false, true, true},
      {"no count asked", [](vendrel::FileFacts*, vendrel::ResourceDates*) {}, true, false, true},
      {"missing", [](vendrel::FileFacts* f, vendrel::ResourceDates*) { f->missing = true; }, true,
       true, false},
      {"status error",
       [](vendrel::FileFacts* f, vendrel::ResourceDates*) { f->status_error = "stat x: y"; },
       true, true, false},
      {"open error",
       [](vendrel::FileFacts* f, vendrel::ResourceDates*) { f->open_error = "open x: y"; }, false,
       true, false},
      {"read error",
       [](vendrel::FileFacts* f, vendrel::ResourceDates*) { f->read_error = "read x: y"; }, false,
       true, false},
      {"expiry not worked out",
       [](vendrel::FileFacts*, vendrel::ResourceDates* d) { d->have_expires = false; }, true, true,
       false},
  };
  for (const Row& row : rows) {
    vendrel::FileFacts facts = measured;
    vendrel::ResourceDates d = dates;
    row.change(&facts, &d);
    Resource quiet;
    // A marker to show that a declined call leaves the output as it was, not half filled.
    quiet.Title = "untouched";
    const bool built = vendrel::BuildQuietResource(Config(), "sales/data.csv", row.digest,
                                                   row.count, facts, kNow, d, &quiet);
    EXPECT_EQ(built, row.quiet) << row.name;
    if (!built) {
      EXPECT_EQ(quiet.Title, "untouched") << row.name;
      // Stops before BuildResource, which for some of these rows would write a report or end the
      // whole test process.
      continue;
    }
    auto [full, err] = vendrel::BuildResource(Config(), path, "sales/data.csv", row.digest,
                                              row.count, facts, kNow, &d);
    ASSERT_EQ(err, "") << row.name;
    EXPECT_EQ(Describe(quiet), Describe(full)) << row.name;
    EXPECT_EQ(quiet.IssueDate, full.IssueDate) << row.name;
    EXPECT_EQ(quiet.Expires, full.Expires) << row.name;
    EXPECT_EQ(quiet.Uid.size(), 36u) << row.name;
    // Each builder draws its own identifier from the random source, which is why Uid is left out
    // of the comparison and checked for its length and for being different.
    EXPECT_NE(quiet.Uid, full.Uid) << row.name;
  }
  // A failing random source: declined, so that BuildResource makes the report in order.
  vendrel::SetRandomSource(FailingSource);
  // BuildResource would end the process on this failure. The quiet builder has to return false
  // instead, leaving the report to be made in its turn.
  Resource r;
  EXPECT_FALSE(vendrel::BuildQuietResource(Config(), "sales/data.csv", true, true, measured,
                                           kNow, dates, &r));
  vendrel::SetRandomSource(nullptr);
}
