// The three steps on a real single-node Slurm cluster: the test starts munged, slurmctld and
// slurmd (in the foreground, as its own children) with a configuration written in a
// temporary directory, runs PLAN, submits the parts as an array job (`sbatch --wait
// --array=0-N-1`, each task finding its part in SLURM_ARRAY_TASK_ID), MERGE as a job that
// depends on the array (`--dependency=afterok`), and compares the result with one GEN over
// the tree. Then the recipes of docs/cluster.md as the document writes them: the parts'
// script, its submission with a MERGE that waits on it, a part that fails and leaves that
// MERGE pending for ever, and the document's way out (scancel, the part again with
// `--array=K` of the same script, MERGE again). The daemons are stopped by their process ids when the test ends, also when it
// fails. The cgroup plugins do not work in containers and small machines: the process
// tracking is by the process table, without task plugin. Also VERIFY in parts: an array of
// report parts, then the combining step as a job that depends on it, against one VERIFY.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/cluster.h"
#include "support/listing.h"
#include "support/run.h"
#include "support/same_text.h"

namespace {

namespace fs = std::filesystem;
using testing_support::BinaryPath;
using testing_support::Daemon;
using testing_support::DefaultTimeoutSeconds;
using testing_support::EnvList;
using testing_support::MakeMixedTree;
using testing_support::MaskedDefinition;
using testing_support::ReadFile;
using testing_support::RunCommand;
using testing_support::RunOk;
using testing_support::RunResult;
using testing_support::StripLogDates;
using testing_support::TempDir;
using testing_support::WriteFile;

// A TCP port nothing listens on now.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = -1;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return port;
}

std::string ShortHostName() {
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  std::string host = name;
  return host.substr(0, host.find('.'));
}

bool Installed(const char* path) { return ::access(path, X_OK) == 0; }

class SlurmCluster : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"/usr/sbin/munged", "/usr/sbin/slurmctld", "/usr/sbin/slurmd",
                             "/usr/bin/sbatch", "/usr/bin/sinfo"}) {
      if (!Installed(tool)) {
        GTEST_SKIP() << tool << " is not installed: scripts/test installs the Debian packages "
                     << "slurm-wlm and munge (as root)";
      }
    }
    if (::geteuid() != 0) GTEST_SKIP() << "the daemons of a one-node cluster run as root here";
    // munged wants every directory up to its socket searchable by all.
    fs::permissions(tmp_.path(), fs::perms::owner_all | fs::perms::group_read |
                                     fs::perms::group_exec | fs::perms::others_read |
                                     fs::perms::others_exec);
    const std::string dir = tmp_ / "slurm";
    fs::create_directories(dir + "/state");
    fs::create_directories(dir + "/spool");
    std::string key(1024, '\0');
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<char>((i * 2654435761u) >> 13);
    WriteFile(dir + "/munge.key", key);
    fs::permissions(dir + "/munge.key", fs::perms::owner_read);
    const std::string socket = dir + "/munge.socket";
    ASSERT_TRUE(munged_.Start({"/usr/sbin/munged", "--foreground", "--socket=" + socket,
                               "--key-file=" + dir + "/munge.key",
                               "--pid-file=" + dir + "/munged.pid",
                               "--log-file=" + dir + "/munged.log",
                               "--seed-file=" + dir + "/munged.seed"},
                              dir, {}));
    WaitFor([&] { return fs::exists(socket); }, "munged's socket");
    const std::string host = ShortHostName();
    const int cpus = static_cast<int>(std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN)));
    const int ctld_port = FreePort(), d_port = FreePort();
    ASSERT_GT(ctld_port, 0);
    ASSERT_GT(d_port, 0);
    conf_ = dir + "/slurm.conf";
    WriteFile(conf_,
              "ClusterName=vendreltest\n"
              "SlurmctldHost=" + host + "(127.0.0.1)\n"
              "SlurmctldPort=" + std::to_string(ctld_port) + "\n"
              "SlurmdPort=" + std::to_string(d_port) + "\n"
              "AuthType=auth/munge\n"
              "AuthInfo=socket=" + socket + "\n"
              "CredType=cred/munge\n"
              "SlurmUser=root\n"
              "SlurmdUser=root\n"
              "StateSaveLocation=" + dir + "/state\n"
              "SlurmdSpoolDir=" + dir + "/spool\n"
              "SlurmctldPidFile=" + dir + "/slurmctld.pid\n"
              "SlurmdPidFile=" + dir + "/slurmd.pid\n"
              "SlurmctldLogFile=" + dir + "/slurmctld.log\n"
              "SlurmdLogFile=" + dir + "/slurmd.log\n"
              "ProctrackType=proctrack/linuxproc\n"
              "TaskPlugin=task/none\n"
              "SelectType=select/cons_tres\n"
              "SelectTypeParameters=CR_CPU\n"
              "AccountingStorageType=accounting_storage/none\n"
              "JobAcctGatherType=jobacct_gather/none\n"
              "JobCompType=jobcomp/none\n"
              "MpiDefault=none\n"
              "ReturnToService=2\n"
              "NodeName=" + host + " NodeAddr=127.0.0.1 CPUs=" + std::to_string(cpus) +
                  " State=UNKNOWN\n"
              "PartitionName=vendreltest Nodes=" + host +
                  " Default=YES MaxTime=INFINITE State=UP\n");
    env_ = {{"SLURM_CONF", conf_}};
    ASSERT_TRUE(ctld_.Start({"/usr/sbin/slurmctld", "-D", "-f", conf_}, dir, env_));
    ASSERT_TRUE(slurmd_.Start({"/usr/sbin/slurmd", "-D", "-f", conf_}, dir, env_));
    WaitFor(
        [&] {
          const RunResult r = RunCommand({"sinfo", "-h", "-o", "%T"}, dir, env_);
          return r.status == 0 && r.out.rfind("idle", 0) == 0;
        },
        "the node to be idle");
  }

  void TearDown() override {
    // Stopped by their pids, the daemons that use the others first.
    slurmd_.Stop();
    ctld_.Stop();
    munged_.Stop();
  }

  // Waits for `ready` (up to the harness's deadline for a command), failing the test with
  // `what` and the logs otherwise, and at once when munged has ended.
  template <class F>
  void WaitFor(F ready, const char* what) {
    const int limit = DefaultTimeoutSeconds();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit);
    while (!ready()) {
      if (std::chrono::steady_clock::now() > deadline || !munged_.Running()) {
        FAIL() << "no " << what << " within " << limit << " s; munged: " << munged_.Output()
               << "\nslurmctld: " << ctld_.Output() << "\nslurmd: " << slurmd_.Output()
               << "\nlogs:\n"
               << Logs();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  std::string Logs() const {
    std::string logs;
    for (const char* name : {"munged.log", "slurmctld.log", "slurmd.log"}) {
      const std::string path = tmp_ / ("slurm/" + std::string(name));
      if (fs::exists(path)) logs += std::string("== ") + name + "\n" + ReadFile(path);
    }
    return logs;
  }

  TempDir tmp_;
  std::string conf_;
  EnvList env_;
  Daemon munged_, ctld_, slurmd_;
};

TEST_F(SlurmCluster, AnArrayJobOfPartsAndADependentMergeGiveGensDefinition) {
  const std::string work = tmp_ / "work";
  MakeMixedTree(work + "/src", 120, 42);
  RunOk("GEN", {"-t", "GEN", "-s", "src", "-o", "whole.json"}, work);
  constexpr int kParts = 4;
  RunOk("PLAN", {"-t", "PLAN", "-s", "src", "-o", "plan.json", "--parts", std::to_string(kParts)},
        work);
  fs::create_directories(work + "/parts");
  fs::create_directories(work + "/logs");
  const std::string vendrel = BinaryPath();
  // The part comes from SLURM_ARRAY_TASK_ID: no --part.
  WriteFile(work + "/parts.sh",
            "#!/bin/sh\nexec " + vendrel +
                " -t GEN -s src -o parts/part-$SLURM_ARRAY_TASK_ID.json --plan plan.json\n");
  WriteFile(work + "/merge.sh", "#!/bin/sh\nexec " + vendrel +
                                    " -t MERGE --plan plan.json -s parts -o merged.json\n");
  const RunResult array = RunCommand(
      {"sbatch", "--parsable", "--wait", "--array=0-" + std::to_string(kParts - 1),
       "--cpus-per-task=2", "--chdir=" + work, "--output=" + work + "/logs/part-%a.out",
       "--error=" + work + "/logs/part-%a.err",
       work + "/parts.sh"},
      work, env_);
  ASSERT_EQ(array.status, 0) << array.out << array.err << Logs();
  const std::string job = array.out.substr(0, array.out.find_first_of(";\n"));
  for (int k = 0; k < kParts; ++k) {
    EXPECT_EQ(ReadFile(work + "/logs/part-" + std::to_string(k) + ".out"),
              "Created VENDREL definition: parts/part-" + std::to_string(k) +
                  ".json\nCompleted GEN\n");
  }
  const RunResult merge = RunCommand(
      {"sbatch", "--parsable", "--wait", "--dependency=afterok:" + job, "--chdir=" + work,
       "--output=" + work + "/logs/merge.out", "--error=" + work + "/logs/merge.err",
       work + "/merge.sh"},
      work, env_);
  ASSERT_EQ(merge.status, 0) << merge.out << merge.err << Logs();
  EXPECT_EQ(ReadFile(work + "/logs/merge.out"),
            "Created VENDREL definition: merged.json\nCompleted MERGE\n");
  EXPECT_TRUE(testing_support::SameText(MaskedDefinition(ReadFile(work + "/merged.json")),
                                        MaskedDefinition(ReadFile(work + "/whole.json"))));
}

TEST_F(SlurmCluster, TheDocumentsRecipeRunsAFailedPartAgainAndMergesAsGen) {
  const std::string work = tmp_ / "work";
  MakeMixedTree(work + "/src", 100, 43);
  // A site that keys by path: parts and MERGE must be given the same configuration.
  WriteFile(work + "/site.ini", "[Resources]\nnames = path\n");
  RunOk("GEN", {"-t", "GEN", "-s", "src", "-o", "whole.json", "-c", "site.ini"}, work);
  const std::vector<std::string> blocks = testing_support::DocumentedShellBlocks("On Slurm");
  ASSERT_EQ(blocks.size(), 3u) << "the script, its submission, the re-run";
  // The program is found on the PATH as `vendrel`; the tree is "src" here.
  const std::string bin = work + "/bin";
  fs::create_directories(bin);
  fs::create_symlink(BinaryPath(), bin + "/vendrel");
  EnvList env = env_;
  env.push_back({"PATH", bin + ":/usr/bin:/bin:/usr/sbin:/sbin"});
  WriteFile(work + "/parts.sh", testing_support::ReplaceAll(blocks[0], "/lustre/data", "src"));
  // N and C as a small node has them.
  std::string submit = testing_support::ReplaceAll(blocks[1], "/lustre/data", "src");
  submit = testing_support::ReplaceAll(submit, "N=64 C=8", "N=4 C=2");
  ASSERT_NE(submit.find("N=4 C=2"), std::string::npos) << blocks[1];
  // Part 2 fails: a directory stands where it writes.
  fs::create_directories(work + "/parts/part-2.json");
  const RunResult first =
      RunCommand({"sh", "-c", submit + "echo \"$job $merge\"\n"}, work, env);
  ASSERT_EQ(first.status, 0) << first.out << first.err << Logs();
  const std::string ids = first.out.substr(first.out.rfind('\n', first.out.size() - 2) + 1);
  const std::string job = ids.substr(0, ids.find(' '));
  const std::string merge = ids.substr(ids.find(' ') + 1, ids.find('\n') - ids.find(' ') - 1);
  ASSERT_FALSE(job.empty());
  ASSERT_FALSE(merge.empty()) << first.out;
  // The array ends with part 2 failed; the MERGE that waits on it can never run.
  WaitFor(
      [&] {
        return RunCommand({"squeue", "-h", "-j", merge, "-o", "%r"}, work, env).out ==
               "DependencyNeverSatisfied\n";
      },
      "the MERGE pending for ever");
  EXPECT_FALSE(fs::exists(work + "/catalog.json"));
  // The log (stdout and stderr) of each part that ended well ends with its result lines.
  const auto ends_with = [](const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
  };
  for (int k : {0, 1, 3}) {
    const std::string log = ReadFile(work + "/logs/part-" + std::to_string(k) + ".out");
    EXPECT_TRUE(ends_with(log, "Created VENDREL definition: parts/part-" + std::to_string(k) +
                                   ".json\nCompleted GEN\n"))
        << log;
  }
  // The document's way out, with K the failed part, once its cause is gone.
  fs::remove(work + "/parts/part-2.json");
  std::string rerun = testing_support::ReplaceAll(blocks[2], "K=17", "K=2");
  ASSERT_NE(rerun.find("K=2"), std::string::npos) << blocks[2];
  const RunResult again = RunCommand(
      {"sh", "-c", "C=2 merge=" + merge + "\n" + rerun + "echo \"$merge\"\n"}, work, env);
  ASSERT_EQ(again.status, 0) << again.out << again.err << Logs();
  ASSERT_FALSE(again.out.empty()) << "no job id of the new MERGE";
  // Both jobs gone from the queue: ended, well or not.
  WaitFor([&] { return RunCommand({"squeue", "-h"}, work, env).out.empty(); },
          "the jobs to end");
  const std::string log2 = ReadFile(work + "/logs/part-2.out");
  EXPECT_TRUE(ends_with(log2, "Created VENDREL definition: parts/part-2.json\nCompleted GEN\n"))
      << log2;
  ASSERT_TRUE(fs::exists(work + "/catalog.json")) << ReadFile(work + "/logs/merge.out") << Logs();
  EXPECT_EQ(StripLogDates(ReadFile(work + "/logs/merge.out")),
            "Loaded config file: site.ini\nCreated VENDREL definition: catalog.json\n"
            "Completed MERGE\n");
  EXPECT_TRUE(testing_support::SameText(MaskedDefinition(ReadFile(work + "/catalog.json")),
                                        MaskedDefinition(ReadFile(work + "/whole.json"))));
  EXPECT_NE(ReadFile(work + "/whole.json").find("\"documentName\": \"b/big.bin\""),
            std::string::npos);
}

// ---- VERIFY in parts: an array of 4 report parts and the combining step after it ----

TEST_F(SlurmCluster, AVerifyArrayAndADependentCombiningStepGiveOneVerifysReport) {
  const std::string work = tmp_ / "work";
  MakeMixedTree(work + "/src", 120, 43);
  RunOk("GEN", {"-t", "GEN", "-s", "src", "-o", "catalog.json"}, work);
  constexpr int kParts = 4;
  RunOk("PLAN", {"-t", "PLAN", "-s", "src", "-o", "plan.json", "--parts", std::to_string(kParts)},
        work);
  // Changed, gone, new, and a name that shadows one of another part.
  WriteFile(work + "/src/b/big.bin", "changed\n");
  fs::remove(work + "/src/empty");
  WriteFile(work + "/src/c/added.txt", "new\n");
  WriteFile(work + "/src/c/data.csv", "1,2\n");
  const RunResult one =
      testing_support::RunVendrel({"-t", "VERIFY", "-s", "src", "-o", "catalog.json"}, work);
  ASSERT_EQ(one.status, 1) << one.err;
  fs::create_directories(work + "/reports");
  fs::create_directories(work + "/logs");
  const std::string vendrel = BinaryPath();
  // The part comes from SLURM_ARRAY_TASK_ID: no --part.
  WriteFile(work + "/verify.sh",
            "#!/bin/sh\nexec " + vendrel +
                " -t VERIFY -s src -o catalog.json --plan plan.json"
                " --report reports/r$SLURM_ARRAY_TASK_ID.jsonl\n");
  WriteFile(work + "/combine.sh", "#!/bin/sh\nexec " + vendrel +
                                      " -t VERIFY -o catalog.json --plan plan.json"
                                      " --reports reports\n");
  const RunResult array = RunCommand(
      {"sbatch", "--parsable", "--wait", "--array=0-" + std::to_string(kParts - 1),
       "--cpus-per-task=2", "--chdir=" + work, "--output=" + work + "/logs/verify-%a.out",
       "--error=" + work + "/logs/verify-%a.err", work + "/verify.sh"},
      work, env_);
  ASSERT_EQ(array.status, 0) << array.out << array.err << Logs();
  const std::string job = array.out.substr(0, array.out.find_first_of(";\n"));
  for (int k = 0; k < kParts; ++k) {
    EXPECT_EQ(ReadFile(work + "/logs/verify-" + std::to_string(k) + ".out"),
              "Created VENDREL report part: reports/r" + std::to_string(k) +
                  ".jsonl\nCompleted VERIFY\n");
  }
  // The combining step's exit status is VERIFY's; sbatch --wait gives it back.
  const RunResult combine = RunCommand(
      {"sbatch", "--parsable", "--wait", "--dependency=afterok:" + job, "--chdir=" + work,
       "--output=" + work + "/logs/fixity.out", "--error=" + work + "/logs/fixity.err",
       work + "/combine.sh"},
      work, env_);
  EXPECT_EQ(combine.status, one.status) << combine.out << combine.err << Logs();
  EXPECT_TRUE(testing_support::SameText(ReadFile(work + "/logs/fixity.out"), one.out));
}

}  // namespace
