// Trees as users have them, end to end: entries that are neither plain files nor
// directories, links to directories, a tree deeper than any path, and the output inside the
// tree. Every case runs GEN with one thread and with eight, which must agree in everything a
// user sees. In process: a directory swapped for a link while the walk is under way.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/run.h"
#include "vendrel/formats/config.h"
#include "vendrel/base/hash.h"
#include "vendrel/tree/resource.h"
#include "vendrel/formats/definition_file.h"
#include "vendrel/formats/vendrel.h"
#include "vendrel/tree/walk.h"

namespace vendrel {
namespace {

using testing_support::DirectoryChain;
using testing_support::Exists;
using testing_support::RunResult;
using testing_support::RunVendrel;
using testing_support::StripLogDates;
using testing_support::TempDir;
using testing_support::WriteFile;

// Kept as text because each value goes straight into the environment, into output names and into
// failure messages.
const char* const kThreads[] = {"1", "8"};

// The run starts inside the temporary directory and takes relative paths, so the names in its
// output and log do not depend on where that directory is.
RunResult Gen(const TempDir& cwd, const std::string& threads, const std::string& source = "src",
              const std::string& output = "out.json") {
  return RunVendrel({"-t", "GEN", "-s", source, "-o", output}, cwd.path(),
                    {{"VENDREL_THREADS", threads}});
}

// The whole of stdout for a good run; the path appears exactly as it was given with -o, so no
// absolute path is expected.
std::string Done(const std::string& output) {
  return "Created VENDREL definition: " + output + "\nCompleted GEN\n";
}

// A described file: its name and the bytes its resource must be of.
struct Described {
  std::string name;
  std::string bytes;
};

// Checks that the definition at `path` holds exactly `want`, in this order, each with the
// length, digest and line count of its bytes.
void ExpectResources(const std::string& path, const std::vector<Described>& want,
                     const std::string& context) {
  // Loading uses a fixed number of threads, whatever count GEN ran with. An ASSERT that fails in
  // here leaves only this helper; the calling test goes on.
  auto [v, err] = Load(configuration{}, path, /*threads=*/8);
  ASSERT_EQ(err, "") << context;
  std::vector<std::string> names, want_names;
  if (v.Resources) {
    for (const Resource& r : *v.Resources) names.push_back(r.DocumentName);
  }
  for (const Described& d : want) want_names.push_back(d.name);
  // Comparing the complete lists first also proves that both have the same length, so the indexing
  // in the loop below stays in range.
  ASSERT_EQ(names, want_names) << context;
  for (size_t i = 0; i < want.size(); ++i) {
    const Resource& r = (*v.Resources)[i];
    const std::string& bytes = want[i].bytes;
    EXPECT_EQ(r.Length, static_cast<int64_t>(bytes.size())) << context << ": " << r.DocumentName;
    EXPECT_EQ(r.Hash.Value, Sha256Hex(bytes)) << context << ": " << r.DocumentName;
    // Fatal, unlike the checks around it, since the next statement reads element 0.
    ASSERT_TRUE(r.Attributes.has_value() && r.Attributes->size() == 1u) << context;
    // The line count is the number of newline bytes, held as text: "1\n2\n" gives "2" and an empty
    // file "0".
    EXPECT_EQ((*r.Attributes)[0].Value,
              std::to_string(std::count(bytes.begin(), bytes.end(), '\n')))
        << context << ": " << r.DocumentName;
  }
}

// Binds a unix socket at `path`; the socket file stays after the descriptor is closed.
bool MakeSocket(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (fd < 0 || path.size() >= sizeof addr.sun_path) return false;
  // The extra byte is the terminating zero; the size check above has made sure that it fits.
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// One row of the table below. The log and the resources are given once per row, so the runs with
// one thread and with eight are held to the same result.
struct OddEntry {
  const char* what;
  // Adds to the tree "src" (which holds a.txt); false when this system cannot make it. May
  // leave descriptors open in `held` for the length of the runs.
  std::function<bool(const TempDir& tmp, std::vector<int>* held)> make;
  std::string source;  // given with -s
  std::string log;     // all of stderr, without the dates
  // In walk order, since ExpectResources compares positions as well as names.
  std::vector<Described> resources;
  // Checks after the runs, with the descriptors still open.
  std::function<void(const std::vector<int>& held)> after = nullptr;
};

// Each row gets a fresh tree with a.txt beside the odd entry, so a run that stops at the entry or
// drops its neighbour shows up as a wrong status or list.
TEST(OddEntries, AreDescribedByTheirStatusOrLeftOutAndTheRunGoesOn) {
  const Described a{"a.txt", "a\n"};
  const std::vector<OddEntry> rows = {
      {"a link to /dev/zero",
       [](const TempDir& tmp, std::vector<int>*) {
         // Reading this target would never reach an end. The resource must come out as empty:
         // length 0, the digest of no bytes, and 0 lines.
         return ::symlink("/dev/zero", (tmp / "src/zero").c_str()) == 0;
       },
       "src", "", {a, {"zero", ""}}},
      {"a copied character device (as root)",
       [](const TempDir& tmp, std::vector<int>*) {
         // Making a device node takes privileges; without them the call fails and the row is
         // skipped, not failed.
         return ::mknod((tmp / "src/zero").c_str(), S_IFCHR | 0644, makedev(1, 5)) == 0;
       },
       "src", "", {a, {"zero", ""}}},
      {"a FIFO without a writer",
       [](const TempDir& tmp, std::vector<int>*) {
         // An ordinary blocking open for reading would wait here until a writer came, and the run
         // would hang.
         return ::mkfifo((tmp / "src/fifo").c_str(), 0644) == 0;
       },
       "src", "", {a, {"fifo", ""}}},
      {"a FIFO with a writer and data in it",
       [](const TempDir& tmp, std::vector<int>* held) {
         if (::mkfifo((tmp / "src/fifo").c_str(), 0644) != 0) return false;
         // Opened for both reading and writing, the FIFO needs no other process at its far end,
         // and the bytes stay in it while this descriptor is open.
         const int fd = ::open((tmp / "src/fifo").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
         // Stored before the result is checked, so that the caller closes the descriptor even if
         // the write fails.
         held->push_back(fd);
         return fd >= 0 && ::write(fd, "p\nq\n", 4) == 4;
       },
       "src", "", {a, {"fifo", ""}},
       [](const std::vector<int>& held) {
         char left[8];
         // All 4 bytes written before the runs must still be there after both of them; had either
         // run read from the FIFO, fewer would be left.
         EXPECT_EQ(::read(held[0], left, sizeof left), 4) << "the data were never read";
       }},
      {"a unix socket",
       [](const TempDir& tmp, std::vector<int>*) { return MakeSocket(tmp / "src/sock"); },
       "src", "", {a, {"sock", ""}}},
      {"a link to a directory inside the tree",
       [](const TempDir& tmp, std::vector<int>*) {
         // The file is expected once, through v2. If the link were followed too, data.csv would be
         // listed a second time.
         WriteFile(tmp / "src/v2/data.csv", "1\n2\n");
         return ::symlink("v2", (tmp / "src/latest").c_str()) == 0;
       },
       "src", "'src/latest' is a link to a directory, not described\n",
       {a, {"data.csv", "1\n2\n"}}},
      {"a link to a directory outside the tree, and a loop through the tree's root",
       [](const TempDir& tmp, std::vector<int>*) {
         // Following "out" would add secret.txt to the resources; following "up" would lead to the
         // directory that holds src, and so back into the tree.
         WriteFile(tmp / "outside/secret.txt", "s\n");
         return ::symlink("../outside", (tmp / "src/out").c_str()) == 0 &&
                ::symlink("..", (tmp / "src/up").c_str()) == 0;
       },
       "src",
       "'src/out' is a link to a directory, not described\n"
       "'src/up' is a link to a directory, not described\n",
       {a}},
      {"the root given as a link to a directory",
       [](const TempDir& tmp, std::vector<int>*) {
         // A link is followed when it is the root itself. The dangling entry is there to produce a
         // log line, which shows that paths begin with the name given, "link", and not with its
         // target.
         return ::symlink("src", (tmp / "link").c_str()) == 0 &&
                ::symlink("nowhere", (tmp / "src/gone").c_str()) == 0;
       },
       "link", "'link/gone' file does not exist.\n", {a}},
      {"a dangling link",
       [](const TempDir& tmp, std::vector<int>*) {
         return ::symlink("nowhere", (tmp / "src/gone").c_str()) == 0;
       },
       "src", "'src/gone' file does not exist.\n", {a}},
      {"a link loop",
       [](const TempDir& tmp, std::vector<int>*) {
         // The link points to itself, so stat fails with ELOOP rather than ENOENT, and the message
         // differs from the one for a dangling link.
         return ::symlink("loop", (tmp / "src/loop").c_str()) == 0;
       },
       "src", "stat src/loop: Too many levels of symbolic links\n", {a}},
      {"a link to a file outside the tree",
       [](const TempDir& tmp, std::vector<int>*) {
         WriteFile(tmp / "outside/real.csv", "r\n");
         // Links to files are followed: the resource takes the link's name but the target's
         // content, here 2 bytes and 1 line.
         return ::symlink("../outside/real.csv", (tmp / "src/link.csv").c_str()) == 0;
       },
       "src", "", {a, {"link.csv", "r\n"}}},
  };
  for (const OddEntry& row : rows) {
    TempDir tmp;
    WriteFile(tmp / "src/a.txt", a.bytes);
    std::vector<int> held;
    if (!row.make(tmp, &held)) {
      for (int fd : held) ::close(fd);
      std::printf("skipped: %s (%s)\n", row.what, std::strerror(errno));
      continue;
    }
    for (const char* threads : kThreads) {
      const std::string context = std::string(row.what) + ", " + threads + " thread(s)";
      // A separate output per thread count, next to the source tree: the second run neither finds
      // the first one's definition nor walks over it.
      const std::string output = std::string("out-") + threads + ".json";
      const RunResult r = Gen(tmp, threads, row.source, output);
      EXPECT_EQ(r.status, 0) << context << ": " << r.err;
      EXPECT_EQ(r.out, Done(output)) << context;
      EXPECT_EQ(StripLogDates(r.err), row.log) << context;
      ExpectResources(tmp / output, row.resources, context);
    }
    // Must come before the descriptors are closed, because a FIFO loses its unread data with its
    // last open descriptor.
    if (row.after) row.after(held);
    for (int fd : held) ::close(fd);
  }
}

TEST(OddEntries, ATreeDeeperThanAnyPathIsWalkedCompletely) {
  TempDir tmp;
  WriteFile(tmp / "src/a.txt", "a\n");
  // Each level adds a slash and 250 characters, so 24 levels below "src" come to 3 + 24 * 251 =
  // 6027 bytes, beyond Linux's PATH_MAX of 4096.
  DirectoryChain chain(tmp / "src", 24, std::string(250, 'n'));
  ASSERT_TRUE(chain.complete());
  ASSERT_GT(chain.Path("src").size(), 6000u);
  ASSERT_TRUE(chain.MakeFile("deep.txt", "x\ny\n"));
  ASSERT_TRUE(chain.MakeFile("gone", "", "nowhere"));
  // Sorts after the chain's "n..." directory, so finding it last shows that the walk came all the
  // way back up and carried on.
  WriteFile(tmp / "src/z.txt", "z\n");
  for (const char* threads : kThreads) {
    const RunResult r = Gen(tmp, threads);
    EXPECT_EQ(r.status, 0) << threads << ": " << r.err.substr(0, 200);
    EXPECT_EQ(r.out, Done("out.json"));
    EXPECT_EQ(StripLogDates(r.err), "'" + chain.Path("src") + "/gone' file does not exist.\n")
        << threads;
    ExpectResources(tmp / "out.json", {{"a.txt", "a\n"}, {"deep.txt", "x\ny\n"}, {"z.txt", "z\n"}},
                    threads);
    // The next thread count must start without a definition to load, as the first one did.
    ASSERT_EQ(::unlink((tmp / "out.json").c_str()), 0);
  }
}

TEST(OddEntries, TheOutputInsideTheTreeIsNeverDescribed) {
  for (const char* threads : kThreads) {
    TempDir tmp;
    WriteFile(tmp / "src/a.txt", "a\n");
    WriteFile(tmp / "src/sub/b.txt", "b\n");
    // The first run finds no output in the tree; the second finds the one just written and must
    // leave it out without a word in the log.
    for (int run = 0; run < 2; ++run) {
      const RunResult r = Gen(tmp, threads, "src", "src/sub/out.json");
      EXPECT_EQ(r.status, 0) << threads << ": " << r.err;
      EXPECT_EQ(StripLogDates(r.err), "") << threads;
      ExpectResources(tmp / "src/sub/out.json", {{"a.txt", "a\n"}, {"b.txt", "b\n"}},
                      std::string(threads) + " threads, run " + std::to_string(run));
    }
    // Nor through a link to it.
    ASSERT_EQ(::symlink("sub/out.json", (tmp / "src/alias.json").c_str()), 0);
    const RunResult r = Gen(tmp, threads, "src", "src/sub/out.json");
    EXPECT_EQ(StripLogDates(r.err), "") << threads;
    ExpectResources(tmp / "src/sub/out.json", {{"a.txt", "a\n"}, {"b.txt", "b\n"}}, threads);
  }

  // A resource an earlier run made for the output (then a file of another name's place)
  // stays as it was loaded.
  TempDir tmp;
  WriteFile(tmp / "src/a.txt", "a\n");
  WriteFile(tmp / "src/out.json", "an older file of that name\n");
  // This definition describes both files, including the old src/out.json with its 27 bytes of
  // text.
  ASSERT_EQ(Gen(tmp, "1", "src", "elsewhere.json").status, 0);
  // Now the output path holds a definition that itself has a resource named out.json, which is the
  // state the runs below start from.
  ASSERT_EQ(::rename((tmp / "elsewhere.json").c_str(), (tmp / "src/out.json").c_str()), 0);
  auto [before, load_err] = Load(configuration{}, tmp / "src/out.json", /*threads=*/8);
  ASSERT_EQ(load_err, "");
  ASSERT_TRUE(before.Resources.has_value() && before.Resources->size() == 2u);
  for (const char* threads : kThreads) {
    ASSERT_EQ(Gen(tmp, threads, "src", "src/out.json").status, 0);
    auto [after, err] = Load(configuration{}, tmp / "src/out.json", /*threads=*/8);
    ASSERT_EQ(err, "");
    ASSERT_TRUE(after.Resources.has_value() && after.Resources->size() == 2u) << threads;
    const Resource& kept = (*after.Resources)[1];
    EXPECT_EQ(kept.DocumentName, "out.json");
    // Compared with the state before either run, so the second pass also proves that the first one
    // saved the entry unchanged.
    EXPECT_EQ(kept.Uid, (*before.Resources)[1].Uid) << threads;
    EXPECT_EQ(kept.Length, 27) << threads;
    // A new Uid here shows that the run really did describe the tree, and that the kept entry is
    // not just the result of nothing being done.
    EXPECT_NE((*after.Resources)[0].Uid, (*before.Resources)[0].Uid) << "a.txt described anew";
  }
}

// The walk and the measuring as generation uses them, with a directory swapped for a link
// to one outside the tree after its parent was listed.
TEST(OddEntries, ADirectorySwappedForALinkDuringTheWalkIsNotFollowed) {
  TempDir tmp;
  WriteFile(tmp / "outside/secret.txt", "s\n");
  WriteFile(tmp / "t/a.txt", "a\n");
  WriteFile(tmp / "t/b/inner.txt", "i\n");
  WriteFile(tmp / "t/c.txt", "c\n");
  std::vector<std::string> described;
  ContentBuffer buffer;
  configuration config;
  config.expires = "7:0:0";
  testing::internal::CaptureStderr();
  Walk(tmp / "t", [&](const std::string& path, const WalkInfo* info, const std::string& failure) {
    ASSERT_EQ(failure, "");
    // The walk reaches a.txt before b, so at this moment b is already known as a directory but has
    // not been entered.
    if (path == tmp / "t/a.txt") {
      // The real directory moves out of the walked tree, so inner.txt can no longer be reached
      // below t.
      ASSERT_EQ(::rename((tmp / "t/b").c_str(), (tmp / "b-old").c_str()), 0);
      ASSERT_EQ(::symlink((tmp / "outside").c_str(), (tmp / "t/b").c_str()), 0);
    }
    if (info->is_directory) return;
    const FileFacts facts = MeasureFile(info->location, path, true, true, buffer);
    const auto [r, err] =
        BuildResource(config, path, "file://" + info->name, true, true, facts, Now());
    if (err.empty()) described.push_back(r.DocumentName);
  });
  const std::string swapped = tmp / "t/b";
  EXPECT_EQ(StripLogDates(testing::internal::GetCapturedStderr()),
            "'" + swapped + "' is a link to a directory, not described\n");
  // Neither inner.txt nor secret.txt may appear, while c.txt shows that the walk went on past the
  // swapped entry.
  EXPECT_EQ(described, (std::vector<std::string>{"a.txt", "c.txt"}));
}

}  // namespace
}  // namespace vendrel
