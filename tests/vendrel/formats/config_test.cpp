// The configuration record: defaults, discovery, loading and layering with the environment
// overrides, saving over the template (secrets and file modes), and the expiry rule.
#include "vendrel/formats/config.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <map>
#include <string>

#include "support/fixtures.h"
#include "support/run.h"

namespace vendrel {
namespace {

using testing_support::ReadFile;
using testing_support::StripLogDates;
using testing_support::TempDir;

// Every field, one per line, so a failed comparison shows which ones differ.
std::string Dump(const configuration& c) {
  // Tests that compare whole records do it through this text, so a field not added here can change
  // without those tests noticing. Values go in unescaped: one holding a line feed would spill onto
  // a line of its own.
  std::string s;
  auto add = [&](const char* name, const std::string& v) {
    s += std::string(name) + "=" + v + "\n";
  };
  add("softwareName", c.softwareName);
  add("logPath", c.logPath);
  add("publisher", c.publisher);
  add("contactPoint", c.contactPoint);
  add("accessLevel", c.accessLevel);
  add("license", c.license);
  add("rights", c.rights);
  add("tags", c.tags);
  add("theme", c.theme);
  add("batch", c.batch);
  // std::to_string gives a floating value six decimals, so 0.001 shows as 0.001000 and a
  // difference below the sixth decimal may not show.
  add("batchInc", std::to_string(c.batchInc));
  add("title", c.title);
  add("author", c.author);
  add("state", c.state);
  add("version", c.version);
  add("expires", c.expires);
  add("encoding", c.encoding);
  add("names", c.names);
  add("hash", c.hash ? "true" : "false");
  add("hashAlgorithm", c.hashAlgorithm);
  add("signKey_File", c.signKey_File);
  add("signKey_Password", c.signKey_Password);
  add("proxyName", c.proxyName);
  add("proxyPort", std::to_string(c.proxyPort));
  add("proxyUser", c.proxyUser);
  add("proxyCredential", c.proxyCredential);
  add("loaded", c.loaded ? "true" : "false");
  add("configPath", c.configPath);
  return s;
}

// Built by hand, without reading a file or the environment, so it serves both as the expected
// result of NewConfiguration and as a known starting record for loads and saves. Fields not set
// here keep what the default constructor gives them.
configuration Defaults() {
  configuration c;
  c.softwareName = "ZEVODADOVIRODEDI";
  c.accessLevel = "Confidential";
  c.rights = "Restricted";
  c.batchInc = 0.001;
  c.title = "documentName";
  c.state = "active";
  c.expires = "7:0:0";
  c.encoding = "UTF-8";
  c.names = "name";
  c.hash = true;
  c.hashAlgorithm = "SHA256";
  return c;
}

// What a captured call wrote, with the two streams apart: several tests check that the reason of a
// failure goes to one and the path to the other.
struct Output {
  std::string out;
  std::string log;  // stderr with the log dates removed
};

// Captures at the level of the process, so calls must not be nested: googletest allows one capture
// of each stream at a time.
template <typename F>
Output Capture(F&& f) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // A failing EXPECT inside f still counts, but its message is printed to standard output and so
  // lands in the captured text.
  f();
  Output o;
  o.out = ::testing::internal::GetCapturedStdout();
  o.log = StripLogDates(::testing::internal::GetCapturedStderr());
  return o;
}

// Permission bits with the file type masked off, so they compare directly with octal modes. When
// stat fails the test is marked failed and the zeroed struct gives 0.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Runs each test in a fresh working directory, with an environment of its own (HOME is
// "home" in that directory) and the umask 022.
class ConfigTest : public ::testing::Test {
 protected:
  // An ASSERT that fails here skips the test body, but googletest still calls TearDown.
  void SetUp() override {
    char buf[PATH_MAX];
    ASSERT_NE(::getcwd(buf, sizeof buf), nullptr);
    // Taken before the chdir below, as an absolute path, so TearDown can return from wherever a
    // test has moved to.
    old_cwd_ = buf;
    ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
    // Fixed so that the modes expected of new files do not depend on the shell the tests run from:
    // 0666 less 022 is 0644.
    old_umask_ = ::umask(022);
    home_ = dir_ / "home";
    ::mkdir(home_.c_str(), 0755);
    env_["HOME"] = home_;
    // The lookup searches env_ when it is called, so a test may set or clear variables at any
    // point after SetUp. An absent name gives nullopt and one set to "" gives an empty string,
    // which lets tests tell unset from empty.
    SetEnvLookup([this](const std::string& name) -> std::optional<std::string> {
      auto it = env_.find(name);
      if (it == env_.end()) return std::nullopt;
      return it->second;
    });
  }
  void TearDown() override {
    // The lookup holds a pointer to this fixture, so it has to be replaced before the fixture is
    // destroyed.
    SetEnvLookup({});
    ::umask(old_umask_);
    EXPECT_EQ(::chdir(old_cwd_.c_str()), 0);
  }
  // Writes under dir_, which is the working directory after SetUp, so tests load and save by the
  // same relative name. It does not follow a later chdir, which is why DiscoveryOrder writes its
  // files itself.
  void Write(const std::string& relative, const std::string& text) {
    testing_support::WriteFile(dir_ / relative, text);
  }

  TempDir dir_;
  std::string home_;
  std::map<std::string, std::string> env_;

 private:
  std::string old_cwd_;
  // Has a value from the start because TearDown restores it even when SetUp stopped before reading
  // the real mask.
  mode_t old_umask_ = 022;
};

// With no file discovered the overrides are not applied either, which is why three of them are set
// here and none may show. This differs from LoadConfig(""), which applies them even when it reads
// nothing. A named file that is absent is passed over without a log line.
TEST_F(ConfigTest, NewConfigurationWithNoFileIsTheDefaults) {
  env_["VENDREL_SIGNKEY_FILE"] = "env.pem";
  env_["VENDREL_SIGNKEY_PASSWORD"] = "envpw";
  env_["VENDREL_LOGPATH"] = "/env/log";
  env_["VENDREL_VENDREL_INI"] = "absent.ini";
  configuration c;
  const Output o = Capture([&] { c = NewConfiguration(); });
  EXPECT_EQ(Dump(c), Dump(Defaults()));
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.log, "");
}

// The rows fix the order: the file named by VENDREL_VENDREL_INI if it exists, then vendrel.ini in
// the working directory, then ./config/vendrel.ini, then the one in HOME, and last the empty
// string. An absent or empty name falls through to the next place, and an empty HOME counts as
// none.
TEST_F(ConfigTest, DiscoveryOrder) {
  const struct {
    std::vector<std::string> files;  // relative to the working directory
    std::vector<std::string> dirs;
    std::optional<std::string> named;  // VENDREL_VENDREL_INI
    std::optional<std::string> home;   // HOME; unset when empty optional
    // Compared as spelled, so "vendrel.ini" and "./config/vendrel.ini" differ in their prefix on
    // purpose.
    std::string want;                  // "~" stands for the home directory
  } cases[] = {
      {{"named.ini", "vendrel.ini"}, {}, "named.ini", "~", "named.ini"},
      {{"vendrel.ini"}, {}, "absent.ini", "~", "vendrel.ini"},
      {{"vendrel.ini"}, {}, "", "~", "vendrel.ini"},
      {{}, {"confdir"}, "confdir", "~", "confdir"},
      {{"vendrel.ini", "config/vendrel.ini", "home/vendrel.ini"}, {}, {}, "~", "vendrel.ini"},
      {{"config/vendrel.ini", "home/vendrel.ini"}, {}, {}, "~", "./config/vendrel.ini"},
      {{"home/vendrel.ini"}, {}, {}, "~", "~/vendrel.ini"},
      {{"home/vendrel.ini"}, {}, {}, "", ""},
      {{"home/vendrel.ini"}, {}, {}, {}, ""},
      // A directory counts: its status can be read.
      {{}, {"vendrel.ini"}, {}, "~", "vendrel.ini"},
      {{}, {}, {}, "~", ""},
  };
  int row = 0;
  for (const auto& c : cases) {
    // A directory for each row, so that a file made for an earlier row cannot be found by a later
    // one.
    TempDir cwd;
    ASSERT_EQ(::chdir(cwd.path().c_str()), 0);
    for (const auto& f : c.files) testing_support::WriteFile(cwd / f, "[General]\n");
    for (const auto& d : c.dirs) ::mkdir((cwd / d).c_str(), 0755);
    ::mkdir((cwd / "home").c_str(), 0755);
    // Also drops the HOME that SetUp put there; otherwise the row without HOME would still have
    // one.
    env_.clear();
    if (c.named) env_["VENDREL_VENDREL_INI"] = *c.named;
    if (c.home) env_["HOME"] = *c.home == "~" ? cwd / "home" : *c.home;
    std::string want = c.want;
    // Only the "~" is cut, so the slash after it joins the rest: "~/vendrel.ini" becomes the home
    // directory followed by "/vendrel.ini".
    if (want.rfind("~", 0) == 0) want = cwd / "home" + want.substr(1);
    EXPECT_EQ(findIni(), want) << "row " << row;
    ++row;
  }
}

// Three layers meet here: the defaults, the file over them, and the environment over the file.
// signKey_File is set in the last two and ends as env.pem, while publisher comes from the file
// alone.
TEST_F(ConfigTest, NewConfigurationLoadsTheDiscoveredFileAndTheEnvironment) {
  Write("home/vendrel.ini", "[Vendrel]\npublisher = Home\n[Hash]\nsignKey_File = file.pem\n");
  env_["VENDREL_SIGNKEY_FILE"] = "env.pem";
  env_["VENDREL_LOGPATH"] = "";  // empty counts as unset
  configuration c;
  const Output o = Capture([&] { c = NewConfiguration(); });
  configuration want = Defaults();
  want.publisher = "Home";
  want.signKey_File = "env.pem";
  want.loaded = true;
  want.configPath = home_ + "/vendrel.ini";
  EXPECT_EQ(Dump(c), Dump(want));
  EXPECT_EQ(o.log, "Loaded config file: " + home_ + "/vendrel.ini\n");
}

// The text also exercises the syntax: a colon as delimiter, a reference to another key, quoted
// values, and comments after a value. The sections at its end are decoys: [vendrel] and [ Vendrel
// ] are not [Vendrel], so theme stays Finance, and [DEFAULT] does not supply the author.
TEST_F(ConfigTest, LoadConfigReadsEveryKeyOfItsSection) {
  Write("full.ini",
        "[General]\n"
        "logPath = /var/log/v\n"
        "[Vendrel]\n"
        "tags = a,b\n"
        "publisher: Acme\n"
        "contactPoint = %(publisher)s\n"
        "accessLevel = Public\n"
        "rights = Open\n"
        "license = MIT\n"
        "batch = @batch.txt\n"
        "theme = Finance\n"
        "[Resources]\n"
        "title = \"My Title\"\n"
        "author = \"\"\n"
        "state = ; only a comment\n"
        "expires = 7:0:0 ; seven years\n"
        "encoding = latin1\n"
        "version = 9\n"
        "names = path\n"
        "[Hash]\n"
        "hashAlgorithm = SHA512\n"
        "signKey_File = key.pem\n"
        "signKey_Password = pw\n"
        "[Network]\n"
        "proxyName = proxy\n"
        "proxyPort = 8080\n"
        "proxyUser = u\n"
        "proxyCredential = cred\n"
        "[vendrel]\n"
        "theme = other case\n"
        "[ Vendrel ]\n"
        "theme = blanks\n"
        "[DEFAULT]\n"
        "author = default section\n");
  configuration c = Defaults();
  // The default author is empty, so without this a field that was kept could not be told from one
  // overwritten with the empty value.
  c.author = "before";
  const Output o = Capture([&] { EXPECT_TRUE(c.LoadConfig("full.ini")); });
  configuration want = Defaults();
  want.logPath = "/var/log/v";
  want.tags = "a,b";
  want.publisher = "Acme";
  want.contactPoint = "Acme";
  want.accessLevel = "Public";
  want.rights = "Open";
  want.license = "MIT";
  want.batch = "@batch.txt";
  want.theme = "Finance";
  want.title = "My Title";
  want.author = "before";  // an empty value keeps the field
  // Equal to the default, so this row only shows that the comment is cut off: otherwise the value
  // would be "7:0:0 ; seven years".
  want.expires = "7:0:0";
  want.encoding = "latin1";
  want.names = "path";
  want.hashAlgorithm = "SHA512";
  want.signKey_File = "key.pem";
  want.signKey_Password = "pw";
  want.proxyName = "proxy";
  want.proxyPort = 8080;
  want.proxyUser = "u";
  want.proxyCredential = "cred";
  want.loaded = true;
  want.configPath = "full.ini";
  EXPECT_EQ(Dump(c), Dump(want));  // version is never read
  EXPECT_EQ(o.log, "Loaded config file: full.ini\n");
  EXPECT_EQ(o.out, "");

  // Loading the same file again changes nothing.
  Capture([&] { EXPECT_TRUE(c.LoadConfig("full.ini")); });
  EXPECT_EQ(Dump(c), Dump(want));
}

// The second file overrides only where it has a value. theme goes from A to B, rights is absent
// from b.ini and stays RA, and the empty publisher and proxyPort leave Acme and 1234 in place.
TEST_F(ConfigTest, LayeringOfTwoLoads) {
  Write("a.ini",
        "[Vendrel]\npublisher = Acme\ntheme = A\nrights = RA\n[Network]\nproxyPort = 1234\n");
  Write("b.ini",
        "[Vendrel]\npublisher =\ncontactPoint = %(publisher)s\ntheme = B\n"
        "[Network]\nproxyPort =\n");
  configuration c = Defaults();
  const Output o = Capture([&] {
    EXPECT_TRUE(c.LoadConfig("a.ini"));
    EXPECT_TRUE(c.LoadConfig("b.ini"));
  });
  EXPECT_EQ(c.publisher, "Acme");
  EXPECT_EQ(c.contactPoint, "Acme");  // the empty key took the field's value first
  EXPECT_EQ(c.theme, "B");
  EXPECT_EQ(c.rights, "RA");
  EXPECT_EQ(c.proxyPort, 1234);
  // Names the last file loaded, although values of the first are still in the record.
  EXPECT_EQ(c.configPath, "b.ini");
  EXPECT_EQ(o.log, "Loaded config file: a.ini\nLoaded config file: b.ini\n");
}

// An empty value and a bad one part ways here: empty keeps the number, while "80x" replaces it
// with 0. Numbers beyond 64 bits are held at the nearest limit, and the held number is what gets
// saved.
TEST_F(ConfigTest, ProxyPortReadAndWrittenBack) {
  const struct {
    const char* value;
    int64_t want;
    const char* written;
  } cases[] = {
      {"8080", 8080, "8080"},
      {"80x", 0, "0"},
      {"", 77, "77"},  // empty keeps the current number
      {"-5", -5, "-5"},
      {"+6", 6, "6"},
      {"99999999999999999999", INT64_MAX, "9223372036854775807"},
      {"-99999999999999999999", INT64_MIN, "-9223372036854775808"},
  };
  for (const auto& c : cases) {
    Write("p.ini", std::string("[Network]\nproxyPort = ") + c.value + "\n");
    configuration conf = Defaults();
    // Differs from the default of 0, so a kept number can be told from a value that was parsed as
    // 0.
    conf.proxyPort = 77;
    Capture([&] {
      EXPECT_TRUE(conf.LoadConfig("p.ini"));
      EXPECT_TRUE(conf.SaveConfig("out.ini"));
    });
    EXPECT_EQ(conf.proxyPort, c.want) << c.value;
    // The name is padded to the longest of its section, proxyCredential with 15 characters. The
    // line end belongs to the search, so that a longer number starting with the same digits does
    // not match.
    EXPECT_NE(
        ReadFile(dir_ / "out.ini").find(std::string("proxyPort       = ") + c.written + "\r\n"),
        std::string::npos)
        << c.value;
  }
}

// The environment wins over the file for signKey_File and logPath, and supplies signKey_Password,
// which the file does not have.
TEST_F(ConfigTest, EnvironmentAfterEveryCompletedLoad) {
  env_["VENDREL_SIGNKEY_FILE"] = "env.pem";
  env_["VENDREL_SIGNKEY_PASSWORD"] = "envpw";
  env_["VENDREL_LOGPATH"] = "/env/log";
  Write("c.ini", "[General]\nlogPath = /file/log\n[Hash]\nsignKey_File = file.pem\n");

  configuration c = Defaults();
  Output o = Capture([&] { EXPECT_TRUE(c.LoadConfig("c.ini")); });
  EXPECT_EQ(c.signKey_File, "env.pem");
  EXPECT_EQ(c.signKey_Password, "envpw");
  EXPECT_EQ(c.logPath, "/env/log");

  // An empty path and no "vendrel.ini": nothing read, the environment still applies.
  c = Defaults();
  o = Capture([&] { EXPECT_TRUE(c.LoadConfig("")); });
  EXPECT_EQ(o.log, "");
  EXPECT_EQ(c.signKey_File, "env.pem");
  EXPECT_EQ(c.logPath, "/env/log");
  // loaded says that the load completed, not that a file was read; here only the empty configPath
  // tells the two apart.
  EXPECT_TRUE(c.loaded);
  EXPECT_EQ(c.configPath, "");

  // An empty path reads "vendrel.ini" when it is there.
  Write("vendrel.ini", "[Vendrel]\ntheme = T\n");
  c = Defaults();
  o = Capture([&] { EXPECT_TRUE(c.LoadConfig("")); });
  EXPECT_EQ(o.log, "Loaded config file: vendrel.ini\n");
  EXPECT_EQ(c.theme, "T");
  // The name of the file actually read, not the empty path that was passed in.
  EXPECT_EQ(c.configPath, "vendrel.ini");
}

TEST_F(ConfigTest, MissingPathChangesNothing) {
  // Set to show that a load which returns false does not apply the environment: logPath must stay
  // at its default below.
  env_["VENDREL_LOGPATH"] = "/env/log";
  Write("afile", "[Vendrel]\npublisher = X\n");
  // The percent sign must reach the log as it is, not as a format directive. The last two paths
  // run through a regular file, which stat reports with an error other than "no such file"; they
  // count as missing all the same.
  for (const char* path : {"missing.ini", "100%.ini", "nodir/x.ini", "afile/x.ini", "afile/"}) {
    configuration c = Defaults();
    const Output o = Capture([&] { EXPECT_FALSE(c.LoadConfig(path)); });
    EXPECT_EQ(o.log, std::string("Configuration path '") + path + "' does not exist\n");
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(Dump(c), Dump(Defaults())) << path;
  }
}

// "vendrel.ini", taken for an empty path, only reports a file it cannot load: the lines on
// standard output and in the log, false, nothing changed.
TEST_F(ConfigTest, ReadErrorsOnStdoutAndInTheLog) {
  env_["VENDREL_LOGPATH"] = "/env/log";
  // The valid publisher comes before the bad line, so the unchanged record shows that no field is
  // taken from a file that fails further down.
  Write("vendrel.ini", "[Vendrel]\npublisher = X\n  word\n");
  configuration c = Defaults();
  Output o = Capture([&] { EXPECT_FALSE(c.LoadConfig("")); });
  EXPECT_EQ(o.log, "Fail to read file: vendrel.ini\n");
  // The line feed at the end is the one of the offending line, quoted without its indentation. The
  // directory error below quotes no line and so ends without one.
  EXPECT_EQ(o.out, "Fail to read file: key-value delimiter not found: word\n");
  EXPECT_EQ(Dump(c), Dump(Defaults()));

  // A path whose status is known but that cannot be read as a file.
  ::unlink((dir_ / "vendrel.ini").c_str());
  ::mkdir((dir_ / "vendrel.ini").c_str(), 0755);
  o = Capture([&] { EXPECT_FALSE(c.LoadConfig("")); });
  EXPECT_EQ(o.log, "Fail to read file: vendrel.ini\n");
  EXPECT_EQ(o.out, "Fail to read file: read vendrel.ini: not a regular file (a directory)");
  EXPECT_EQ(Dump(c), Dump(Defaults()));
}

// A file named (a non-empty path) that exists and cannot be loaded stops the run, after the
// same lines; one that does not exist is only reported (MissingPathChangesNothing).
TEST_F(ConfigTest, ANamedFileThatCannotBeLoadedStopsTheRun) {
  // In this style the child starts the test program again and runs this test up to the
  // EXPECT_EXIT, so the files made below are made by the child too. Steps before it must therefore
  // be repeatable.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Write("bad.ini", "[Vendrel]\npublisher = X\n  word\n");
  Write("open.ini", "[Vendrel\n");
  ::mkdir((dir_ / "adir").c_str(), 0755);
  // Nobody writes to this pipe, so a plain open for reading would block; the load has to refuse it
  // by its type instead of hanging.
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0644), 0);
  // Larger than the bound: a hole, so that it takes no room.
  {
    const int fd = ::open((dir_ / "huge.ini").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // One byte over the bound: 16 * 1048576 + 1 = 16777217.
    ASSERT_EQ(::ftruncate(fd, (off_t{16} << 20) + 1), 0);
    ::close(fd);
  }
  const struct {
    const char* path;
    // A format error ends with the line feed of the line it quotes; a read error has none.
    const char* reason;  // on standard output, after "Fail to read file: "
  } rows[] = {
      {"bad.ini", "key-value delimiter not found: word\n"},
      {"open.ini", "unclosed section: [Vendrel\n"},
      {"adir", "read adir: not a regular file (a directory)"},
      {"fifo", "read fifo: not a regular file (a named pipe)"},
      {"huge.ini", "read huge.ini: larger than 16 MiB"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    const std::string path = row.path;
    // The pattern is searched for in the child's standard error, so the log date before "Fail"
    // does no harm, and the panic line must follow at once. The child captures its own standard
    // output to keep the reason out of the test's output.
    EXPECT_EXIT(
        {
          configuration c = Defaults();
          ::testing::internal::CaptureStdout();
          c.LoadConfig(path);
        },
        ::testing::ExitedWithCode(2),
        "Fail to read file: " + path + "\npanic: Configuration not loaded: " + path + "\n");
    // The reason, through the lenient path that does not stop.
    configuration c = Defaults();
    ::unlink((dir_ / "vendrel.ini").c_str());
    // The link gives the same file the name that an empty path looks for. The link of the previous
    // row is removed first, since symlink fails on an existing name.
    ASSERT_EQ(::symlink(row.path, (dir_ / "vendrel.ini").c_str()), 0);
    const Output o = Capture([&] { EXPECT_FALSE(c.LoadConfig("")); });
    std::string reason = row.reason;
    // The lenient load names the file as it opened it, so "read fifo: ..." is expected as "read
    // vendrel.ini: ...". The loop ends only because no path in the table is part of "vendrel.ini";
    // a row named "ini" would keep it running forever.
    for (size_t at; (at = reason.find(path)) != std::string::npos;) {
      reason.replace(at, path.size(), "vendrel.ini");
    }
    EXPECT_EQ(o.out, "Fail to read file: " + reason);
    EXPECT_EQ(Dump(c), Dump(Defaults()));
  }
}

// The mark must not hide the first section header, and the carriage return must not end up in the
// value: publisher is "P", not "P" with a trailing "\r".
TEST_F(ConfigTest, ReadsAByteOrderMarkAndTextsLongerThanOneRead) {
  Write("bom.ini", "\xEF\xBB\xBF[Vendrel]\r\npublisher = P\r\n");
  configuration c = Defaults();
  Capture([&] { EXPECT_TRUE(c.LoadConfig("bom.ini")); });
  EXPECT_EQ(c.publisher, "P");

  // Larger than one read, with a format error at its end.
  std::string big = "[Vendrel]\npublisher = Big\n[s]\n";
  while (big.size() < 300000) big += "key" + std::to_string(big.size()) + " = value\n";
  // The error sits in the last four bytes, so it is reported only if the text is read to its end.
  Write("vendrel.ini", big + "oops");
  configuration bad = Defaults();
  const Output o = Capture([&] { EXPECT_FALSE(bad.LoadConfig("")); });
  // The error text carries the line as it stands, here without a line feed.
  EXPECT_EQ(o.out, "Fail to read file: key-value delimiter not found: oops");
  EXPECT_EQ(Dump(bad), Dump(Defaults()));
  Write("big.ini", big);
  configuration good = Defaults();
  Capture([&] { EXPECT_TRUE(good.LoadConfig("big.ini")); });
  // The same text without the bad tail loads, so the failure above was not due to its size.
  EXPECT_EQ(good.publisher, "Big");
}

// The record's password and credential are dropped. As the file then holds no secret, it gets the
// ordinary mode of a new file.
TEST_F(ConfigTest, SaveWithoutTemplateNeverWritesSecrets) {
  configuration c = Defaults();
  c.signKey_Password = "secret";
  c.proxyCredential = "cred";
  EXPECT_TRUE(c.SaveConfig("out.ini"));
  EXPECT_EQ(ReadFile(dir_ / "out.ini"), testing_support::kDefaultIniLayout);
  EXPECT_EQ(ModeOf(dir_ / "out.ini"), 0644u);
}

// The template is vendrel.ini in the working directory. Its sections, comments and unexpanded
// references stay in their order; missing keys are added after those of their section, and missing
// sections at the end. Line feeds become CRLF.
TEST_F(ConfigTest, SaveKeepsTheTemplate) {
  Write("vendrel.ini",
        "# head\n"
        "[Hash]\n"
        "signKey_Password = tpl-pw\n"
        "[General]\n"
        "logpath = lower\n"
        "[Extra]\n"
        "; note\n"
        "k = %(x)s\n");
  configuration c = Defaults();
  c.publisher = "Acme";
  // Differs from the template's password, so the expected tpl-pw shows which of the two is
  // written. The credential, which the template lacks, comes out empty.
  c.signKey_Password = "from-record";
  c.proxyCredential = "from-record";
  EXPECT_TRUE(c.SaveConfig("new.ini"));
  // Key names are compared with their case: the template's logpath is kept as a foreign key and
  // logPath is added beside it. In [Hash] the names are padded to signKey_Password, 16 characters.
  EXPECT_EQ(ReadFile(dir_ / "new.ini"),
            "# head\r\n"
            "[Hash]\r\n"
            "signKey_Password = tpl-pw\r\n"
            "hashAlgorithm    = SHA256\r\n"
            "signKey_File     = \r\n"
            "\r\n"
            "[General]\r\n"
            "logpath = lower\r\n"
            "logPath = \r\n"
            "\r\n"
            "[Extra]\r\n"
            "; note\r\n"
            "k = %(x)s\r\n"
            "\r\n"
            "[Vendrel]\r\n"
            "tags         = \r\n"
            "publisher    = Acme\r\n"
            "contactPoint = \r\n"
            "accessLevel  = Confidential\r\n"
            "rights       = Restricted\r\n"
            "license      = \r\n"
            "batch        = \r\n"
            "theme        = \r\n"
            "\r\n"
            "[Resources]\r\n"
            "author   = \r\n"
            "title    = documentName\r\n"
            "state    = active\r\n"
            "expires  = 7:0:0\r\n"
            "encoding = UTF-8\r\n"
            "version  = \r\n"
            "\r\n"
            "[Network]\r\n"
            "proxyName       = \r\n"
            "proxyPort       = 0\r\n"
            "proxyUser       = \r\n"
            "proxyCredential = \r\n"
            "\r\n");
  // A new file holding a password is for its owner alone ...
  EXPECT_EQ(ModeOf(dir_ / "new.ini"), 0600u);
  // ... an existing file keeps its bits.
  Write("old.ini", "x = 1\n");
  ::chmod((dir_ / "old.ini").c_str(), 0640);
  EXPECT_TRUE(c.SaveConfig("old.ini"));
  EXPECT_EQ(ModeOf(dir_ / "old.ini"), 0640u);
  // The former text of old.ini, "x = 1", is gone: the file being written to is replaced and does
  // not act as a template.
  EXPECT_EQ(ReadFile(dir_ / "old.ini"), ReadFile(dir_ / "new.ini"));

  // The credential alone does it too; a template whose secrets are empty does not.
  Write("vendrel.ini", "[Network]\nproxyCredential = c\n");
  EXPECT_TRUE(c.SaveConfig("cred.ini"));
  EXPECT_EQ(ModeOf(dir_ / "cred.ini"), 0600u);
  Write("vendrel.ini", "[Network]\nproxyCredential =\n[Hash]\nsignKey_Password = \"\"\n");
  EXPECT_TRUE(c.SaveConfig("plain.ini"));
  // The record still holds both secrets here, so the mode follows what is written to the file, not
  // what the record holds.
  EXPECT_EQ(ModeOf(dir_ / "plain.ini"), 0644u);
}

TEST_F(ConfigTest, NamesIsReadButNeverWritten) {
  // Not added to a file that lacks it, whatever the record holds ...
  configuration c = Defaults();
  // Not the default, so a writer that left the key out only for default values would fail here.
  c.names = "path";
  EXPECT_TRUE(c.SaveConfig("out.ini"));
  EXPECT_EQ(ReadFile(dir_ / "out.ini"), testing_support::kDefaultIniLayout);
  // ... and a template's line stays as it stands.
  Write("vendrel.ini", "[Resources]\nnames = path\n");
  // Record and template now disagree, and the template wins. For publisher or title the record's
  // value would be written.
  c.names = "name";
  EXPECT_TRUE(c.SaveConfig("kept.ini"));
  const std::string kept = ReadFile(dir_ / "kept.ini");
  // The writer pads the section's names alike.
  EXPECT_EQ(kept.rfind("[Resources]\r\nnames    = path\r\nauthor   = \r\n", 0), 0u) << kept;
}

// Each failure returns false with one log line that names the destination first and then the
// cause.
TEST_F(ConfigTest, SaveFailures) {
  const configuration c = Defaults();
  // A missing directory is reported, not created.
  Output o = Capture([&] { EXPECT_FALSE(c.SaveConfig("nodir/out.ini")); });
  EXPECT_EQ(o.log,
            "Error saving to 'nodir/out.ini': cannot create files in 'nodir': No such file or "
            "directory\n");

  // A template that breaks the format, or that is no file, gives no document to write.
  Write("vendrel.ini", "[General]\nword\n");
  o = Capture([&] { EXPECT_FALSE(c.SaveConfig("out.ini")); });
  EXPECT_EQ(o.log,
            "Error saving to 'out.ini': template ./vendrel.ini: key-value delimiter not found: "
            "word\n");
  // The failed save leaves no file behind, not even an empty one.
  EXPECT_FALSE(testing_support::Exists(dir_ / "out.ini"));

  ::unlink((dir_ / "vendrel.ini").c_str());
  ::mkdir((dir_ / "vendrel.ini").c_str(), 0755);
  o = Capture([&] { EXPECT_FALSE(c.SaveConfig("out.ini")); });
  EXPECT_EQ(o.log,
            "Error saving to 'out.ini': template ./vendrel.ini: read ./vendrel.ini: not a regular "
            "file (a directory)\n");
  EXPECT_FALSE(testing_support::Exists(dir_ / "out.ini"));
}

// Accepts one optional sign followed by digits. Everything else gives 0, so a caller cannot tell a
// bad text from a real zero. A number out of range is held at the limit, but only if the whole
// text is digits: one stray character after thirty digits still gives 0.
TEST(ParseDecimalTest, Table) {
  const std::pair<const char*, int64_t> cases[] = {
      {"0", 0},
      {"7", 7},
      {"+7", 7},
      {"-7", -7},
      {"007", 7},
      {"", 0},
      {"+", 0},
      {"-", 0},
      {" 7", 0},
      {"7 ", 0},
      {"7x", 0},
      {"1e3", 0},
      {"--1", 0},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"-9223372036854775809", INT64_MIN},
      {"123456789012345678901234567890", INT64_MAX},
      {"123456789012345678901234567890x", 0},  // checked to the end
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ParseDecimal(text), want) << text;
}

// The stamp as its local reading and offset, e.g. 2021-03-10T15:42:07.25-05:00.
std::string Show(const Timestamp& t) {
  const int64_t wall = t.unix_seconds + t.offset_seconds;
  // Division rounds toward zero, so negative values are shifted first to round down. For wall = -1
  // this gives -86400 / 86400 = -1, and the second of the day becomes 86399, or 23:59:59 of the
  // day before the epoch.
  const int64_t days = wall >= 0 ? wall / 86400 : (wall - 86399) / 86400;
  const int64_t sod = wall - days * 86400;
  const CivilDate c = CivilFromDays(days);
  // The sign is printed apart from the digits: -18000 gives "-" and 5 hours, hence -05:00.
  const int off = t.offset_seconds < 0 ? -t.offset_seconds : t.offset_seconds;
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02dT%02lld:%02lld:%02lld",
                static_cast<long long>(c.year), c.month, c.day, static_cast<long long>(sod / 3600),
                static_cast<long long>(sod / 60 % 60), static_cast<long long>(sod % 60));
  std::string s = buf;
  // Nine digits with the trailing zeros removed: 250000000 becomes ".25". As nanos is not zero
  // here, the loop stops at a digit before it reaches the point.
  if (t.nanos != 0) {
    std::snprintf(buf, sizeof buf, ".%09d", t.nanos);
    std::string frac = buf;
    while (frac.back() == '0') frac.pop_back();
    s += frac;
  }
  std::snprintf(buf, sizeof buf, "%c%02d:%02d", t.offset_seconds < 0 ? '-' : '+', off / 3600,
                off / 60 % 60);
  return s + buf;
}

// A local time in New York (EST -05:00, EDT -04:00 from 14 March 2021).
Timestamp NewYork(int64_t y, int m, int d, int hh, int mm, int ss, int32_t nanos) {
  // The offset comes from the zone in force at the call, so this is New York time only while the
  // ScopedTz of the test below is alive.
  return LocalWallTime(DaysFromCivil(y, m, d) * 86400 + hh * 3600 + mm * 60 + ss, nanos);
}

// A rule has three parts (years, months, days) or six (with hours, minutes, seconds); any other
// number is an error. Three parts cut the result to local midnight, six keep the time of day and
// its fraction. A part that is no whole number counts as 0, so "a:b:c" gives today at midnight.
TEST(ExpireDateTest, Table) {
  // Set before any stamp is made. The rule starts daylight time on the second Sunday in March and
  // ends it on the first Sunday in November, in whatever year a result falls.
  testing_support::ScopedTz tz("EST5EDT,M3.2.0,M11.1.0");
  const Timestamp march10 = NewYork(2021, 3, 10, 15, 42, 7, 250'000'000);
  ASSERT_EQ(Show(march10), "2021-03-10T15:42:07.25-05:00");
  // Together with the leap year below this shows how a day past the month's end carries over: 31
  // January plus a month is 31 February, which is 3 March in 2021 and 2 March in 2020.
  const Timestamp jan31 = NewYork(2021, 1, 31, 10, 0, 0, 0);
  const Timestamp jan31_leap = NewYork(2020, 1, 31, 10, 0, 0, 0);
  const Timestamp feb29 = NewYork(2020, 2, 29, 12, 0, 0, 0);
  // The afternoon before clocks go forward. One calendar day later it is 15:00 again, while 24
  // hours later it is 16:00.
  const Timestamp march13 = NewYork(2021, 3, 13, 15, 0, 0, 0);
  const struct {
    const Timestamp& now;
    std::string expires;
    // Years, months and days are applied before the clock parts. For "0:-13:-10", 13 months back
    // from 10 March 2021 is 10 February 2020, and 10 days less is 31 January. Results held at the
    // limit by the clock parts stop at a UTC boundary, so the latest second, 23:59:59 UTC, reads
    // 18:59:59 at -05:00.
    std::string want;  // or the error text
    bool ok = true;
  } cases[] = {
      {march10, "7:0:0", "2028-03-10T00:00:00-05:00"},
      {march10, "+7:0:0", "2028-03-10T00:00:00-05:00"},
      {march10, "7::", "2028-03-10T00:00:00-05:00"},
      {march10, "0:0:0", "2021-03-10T00:00:00-05:00"},
      {march10, "-1:0:0", "2020-03-10T00:00:00-04:00"},  // EDT began on 8 March 2020
      {march10, "0:-13:-10", "2020-01-31T00:00:00-05:00"},
      {march10, "a:b:c", "2021-03-10T00:00:00-05:00"},
      {march10, " 7:0:0", "2021-03-10T00:00:00-05:00"},
      {march10, "0:0:30", "2021-04-09T00:00:00-04:00"},  // across the change to EDT
      {march10, "0:0:0:0:0:0", "2021-03-10T15:42:07.25-05:00"},
      {march10, "0:0:1:12:30:0", "2021-03-12T04:12:07.25-05:00"},
      {march10, "0:0:0:-16:-43:-8", "2021-03-09T22:58:59.25-05:00"},
      {march10, "0:0:0:0:0:7.5", "2021-03-10T15:42:07.25-05:00"},
      {jan31, "0:1:0", "2021-03-03T00:00:00-05:00"},
      {jan31_leap, "0:1:0", "2020-03-02T00:00:00-05:00"},
      {feb29, "1:0:0", "2021-03-01T00:00:00-05:00"},
      {feb29, "4:0:0", "2024-02-29T00:00:00-05:00"},
      // Calendar days keep the time of day across the change; hours are exact.
      {march13, "0:0:1:0:0:0", "2021-03-14T15:00:00-04:00"},
      {march13, "0:0:0:24:0:0", "2021-03-14T16:00:00-04:00"},
      // Parts beyond the 64-bit range, and results beyond the years +-10^9, are held there.
      {march10, "9223372036854775807:0:0", "1000000000-12-10T00:00:00-05:00"},
      {march10, "99999999999999999999999:0:0", "1000000000-12-10T00:00:00-05:00"},
      {march10, "-9223372036854775808:-9223372036854775808:0", "-1000000000-01-10T00:00:00-05:00"},
      {march10, "0:0:9223372036854775807", "1000000000-12-31T00:00:00-05:00"},
      {march10, "0:0:-9223372036854775807", "-1000000000-01-01T00:00:00-05:00"},
      {march10, "0:9223372036854775807:-9223372036854775808", "-1000000000-01-01T00:00:00-05:00"},
      {march10, "0:0:0:9223372036854775807:9223372036854775807:9223372036854775807",
       "1000000000-12-31T18:59:59-05:00"},
      {march10, "0:0:0:-9223372036854775808:0:-9223372036854775808",
       "-1000000001-12-31T19:00:00-05:00"},
      {march10, "9223372036854775807:0:0:-9223372036854775808:0:0",
       "-1000000001-12-31T19:00:00-05:00"},
      {march10, "1:2", "Expires value '1:2' is invalid", false},
      {march10, "1:2:3:4", "Expires value '1:2:3:4' is invalid", false},
      {march10, "7:0:0:", "Expires value '7:0:0:' is invalid", false},
      {march10, "", "Expires value '' is invalid", false},
      {march10, "1:2:3:4:5:6:7", "Expires value '1:2:3:4:5:6:7' is invalid", false},
  };
  for (const auto& c : cases) {
    Timestamp out;
    std::string err;
    // Stops the test on a mismatch, since the stamp or the error text checked next would then have
    // no meaning.
    ASSERT_EQ(ExpireDateAt(c.expires, c.now, &out, &err), c.ok) << c.expires;
    if (c.ok) {
      EXPECT_EQ(Show(out), c.want) << c.expires;
    } else {
      EXPECT_EQ(err, c.want);
    }
  }
}

TEST(ExpireDateTest, ReadsTheClockAndStopsOnAnInvalidRule) {
  configuration c = Defaults();
  // Six zero parts add nothing and keep the time of day, so the result must lie between the two
  // clock readings. Three zeros would have cut it to midnight.
  c.expires = "0:0:0:0:0:0";
  const Timestamp before = Now();
  const Timestamp got = c.ExpireDate();
  const Timestamp after = Now();
  EXPECT_GE(got.unix_seconds, before.unix_seconds);
  EXPECT_LE(got.unix_seconds, after.unix_seconds);
  // The offset must be the one in force at the resulting instant.
  EXPECT_EQ(got.offset_seconds, LocalOffsetAt(got.unix_seconds));
  c.expires = "1:2";
  // ExpireDateAt returns an error for the same rule, whereas this method ends the process with
  // status 2. The "^" requires the message to be the first thing on standard error.
  EXPECT_EXIT(c.ExpireDate(), ::testing::ExitedWithCode(2),
              "^panic: Expires value '1:2' is invalid\n");
}

// The task INIT as a whole, with the built program.
TEST(InitRunTest, WritesTheDefaultLayoutWhenNoFileIsFound) {
  TempDir dir;
  const auto r = testing_support::RunVendrel({"-t", "init", "-c", "out.ini"}, dir.path(),
                                             {{"VENDREL_SIGNKEY_PASSWORD", "envpw"}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Created VENDREL INI definition: out.ini\nCompleted INIT\n");
  EXPECT_EQ(r.err, "");
  // The layout has to match byte for byte, so the password from the environment cannot have
  // reached the file.
  EXPECT_EQ(ReadFile(dir / "out.ini"), testing_support::kDefaultIniLayout);
}

// The file is found through the environment and is not vendrel.ini in the working directory, so it
// does not serve as a template. Its values reach out.ini by way of the record, and secrets are not
// written from there.
TEST(InitRunTest, CarriesTheDiscoveredFileButNotItsSecrets) {
  TempDir dir;
  testing_support::WriteFile(dir / "etc/site.ini",
                             "[Vendrel]\npublisher = Acme\n[Hash]\nsignKey_Password = pw\n"
                             "[Network]\nproxyCredential = cred\n");
  const auto r = testing_support::RunVendrel(
      {"-t", "init", "-c", "out.ini"}, dir.path(),
      {{"VENDREL_VENDREL_INI", "etc/site.ini"}, {"VENDREL_SIGNKEY_PASSWORD", "envpw"}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(StripLogDates(r.err), "Loaded config file: etc/site.ini\n");
  const std::string text = ReadFile(dir / "out.ini");
  EXPECT_NE(text.find("publisher    = Acme\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("signKey_Password = \r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("proxyCredential = \r\n"), std::string::npos) << text;
  // Also covers the password from the environment, as "envpw" contains "pw".
  EXPECT_EQ(text.find("pw"), std::string::npos) << text;
  // The search minds case, so the key name proxyCredential, with its capital C, does not match.
  EXPECT_EQ(text.find("cred"), std::string::npos) << text;
}

// GEN with a configuration path that does not exist, for a new definition and again over the
// one it wrote: a path through a regular file counts as missing, as a missing directory does.
TEST(GenRunTest, ConfigurationPathThatDoesNotExist) {
  for (const char* config : {"nodir/x.ini", "afile/x.ini", "afile/"}) {
    TempDir dir;
    testing_support::WriteFile(dir / "afile", "[Vendrel]\npublisher = Acme\n");
    testing_support::WriteFile(dir / "src/a.csv", "1\n");
    // The second run finds the out.json of the first, and has to print the same lines and end with
    // the same status.
    for (int run = 0; run < 2; ++run) {
      const auto r = testing_support::RunVendrel(
          {"-t", "gen", "-s", "src", "-o", "out.json", "-c", config}, dir.path());
      // A missing configuration is only reported and the run goes on, unlike a file that exists
      // but cannot be loaded, which ends the process with status 2.
      EXPECT_EQ(r.status, 0) << config << " run " << run;
      EXPECT_EQ(r.out, "Created VENDREL definition: out.json\nCompleted GEN\n")
          << config << " run " << run;
      EXPECT_EQ(StripLogDates(r.err), std::string("Configuration path '") + config +
                                          "' does not exist\n")
          << config << " run " << run;
    }
    // afile is a valid configuration with this publisher, so finding the name would mean that
    // "afile/" or "afile/x.ini" had been read as afile.
    EXPECT_EQ(ReadFile(dir / "out.json").find("Acme"), std::string::npos) << config;
  }
}

}  // namespace
}  // namespace vendrel
