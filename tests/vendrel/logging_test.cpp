#include "vendrel/logging.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <thread>

#include "support/run.h"
#include "support/same_text.h"
#include "vendrel/sanitizers.h"

namespace {

TEST(LoggingTest, LogLineIsLocalDateTimeThenTheMessageExactly) {
  testing::internal::CaptureStderr();
  vendrel::WriteLog("Loaded config file: 100% sure.ini");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(testing::internal::RE::FullMatch(
      err, "[0-9][0-9][0-9][0-9]/[0-9][0-9]/[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9] "
           "Loaded config file: 100% sure.ini\n"))
      << err;
}

TEST(LoggingTest, FatalReportsEndWithTheirExitStatus) {
  EXPECT_EXIT(vendrel::FatalLog("read x: Input/output error"), testing::ExitedWithCode(1),
              "^[0-9/]+ [0-9:]+ read x: Input/output error\n$");
  EXPECT_EXIT(vendrel::Panic("Missing 'config' parameter"), testing::ExitedWithCode(2),
              "^panic: Missing 'config' parameter\n$");
}

TEST(LoggingTest, FileOperationFailureText) {
  EXPECT_EQ(vendrel::FileOpError("open", "dir/a b.csv", ENOENT),
            "open dir/a b.csv: No such file or directory");
  EXPECT_EQ(vendrel::FileOpError("read", "/proc/self/mem", EIO),
            "read /proc/self/mem: Input/output error");
}

// What is printed is out at once: a child that prints and then ends by _exit, which flushes
// nothing, has written it all.
TEST(PrintOutTest, FlushedBeforeTheProcessEnds) {
  testing_support::TempDir dir;
  const std::string path = dir / "out.txt";
  EXPECT_EXIT(
      {
        std::fflush(stdout);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, STDOUT_FILENO);
        vendrel::PrintOut("Completed GEN");
        vendrel::PrintOut("Fail to read file: x", /*line_feed=*/false);
        ::_exit(0);
      },
      testing::ExitedWithCode(0), "");
  EXPECT_EQ(testing_support::ReadFile(path), "Completed GEN\nFail to read file: x");
}

std::atomic<int> alarms{0};
void CountAlarm(int) { alarms.fetch_add(1); }

// A slow reader keeps the pipe full while a timer interrupts the writer every 100 µs, so the
// writes come back short or fail with EINTR; every byte must still arrive, in order.
TEST(WriteAllTest, EveryByteArrivesThroughShortAndInterruptedWrites) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string data(4 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4096);

  std::string got;
  std::thread reader([&] {
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm, nullptr);  // the writer alone is interrupted
    char buffer[1024];
    for (;;) {
      const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got.append(buffer, static_cast<size_t>(n));
    }
  });

  struct sigaction count_alarm {}, old_action {};
  count_alarm.sa_handler = CountAlarm;  // no SA_RESTART: a blocked write returns early
  sigemptyset(&count_alarm.sa_mask);
  ASSERT_EQ(::sigaction(SIGALRM, &count_alarm, &old_action), 0);
  const itimerval every{{0, 100}, {0, 100}}, stop{};
  alarms = 0;
  ASSERT_EQ(::setitimer(ITIMER_REAL, &every, nullptr), 0);
  const int result = vendrel::WriteAll(fds[1], data);
  ::setitimer(ITIMER_REAL, &stop, nullptr);
  ::sigaction(SIGALRM, &old_action, nullptr);
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);

  EXPECT_EQ(result, 0);
  EXPECT_GT(alarms.load(), 0) << "the writes were never interrupted";
  ASSERT_EQ(got.size(), data.size());
  EXPECT_TRUE(testing_support::SameText(got, data));
}

TEST(WriteAllTest, FailureGivesTheErrno) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  EXPECT_EQ(vendrel::WriteAll(fds[0], "x"), EBADF);  // the read end
  ::close(fds[0]);
  struct sigaction ignore {}, old_action {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_action), 0);
  EXPECT_EQ(vendrel::WriteAll(fds[1], "x"), EPIPE);  // nobody reads
  ::sigaction(SIGPIPE, &old_action, nullptr);
  ::close(fds[1]);
  EXPECT_EQ(vendrel::WriteAll(-1, ""), 0);  // nothing to write, nothing attempted
}

// The guards, each in a child process of its own (death tests), since they change how the
// whole process ends.

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

TEST(EarlyExitTest, RegisteredFilesGoWithEveryEarlyEnd) {
  testing_support::TempDir dir;
  const std::string kept = dir / "kept", gone = dir / "gone", forgotten = dir / "forgotten";
  auto make_files = [&] {
    for (const std::string& p : {kept, gone, forgotten}) testing_support::WriteFile(p, "x");
    vendrel::RemoveAtEarlyExit(gone);
    vendrel::ForgetAtEarlyExit(vendrel::RemoveAtEarlyExit(forgotten));
  };
  const struct {
    const char* what;
    void (*end)();
    testing::ExitedWithCode status;
  } exits[] = {
      {"fatal log line", [] { vendrel::FatalLog("x"); }, testing::ExitedWithCode(1)},
      {"fatal stop", [] { vendrel::Panic("x"); }, testing::ExitedWithCode(2)},
  };
  for (const auto& e : exits) {
    EXPECT_EXIT((make_files(), e.end()), e.status, "") << e.what;
    EXPECT_TRUE(Exists(kept)) << e.what;
    EXPECT_FALSE(Exists(gone)) << e.what;
    EXPECT_TRUE(Exists(forgotten)) << e.what;
  }
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    EXPECT_EXIT((vendrel::GuardProcess(), make_files(), ::raise(sig), ::_exit(0)),
                testing::KilledBySignal(sig), "")
        << sig;
    EXPECT_TRUE(Exists(kept)) << sig;
    EXPECT_FALSE(Exists(gone)) << sig;
    EXPECT_TRUE(Exists(forgotten)) << sig;
  }
  // The places are given back: far more registrations than places, each forgotten.
  for (int i = 0; i < 100; ++i) {
    const int handle = vendrel::RemoveAtEarlyExit(gone);
    ASSERT_GE(handle, 0) << i;
    vendrel::ForgetAtEarlyExit(handle);
  }
  EXPECT_EQ(vendrel::RemoveAtEarlyExit(std::string(5000, 'p')), -1);  // longer than PATH_MAX
}

TEST(EarlyExitTest, StopSignalsWaitForTheEndOfAHold) {
  testing_support::TempDir dir;
  const std::string marker = dir / "after the signal";
  // Raised inside a hold, the signal acts when the last hold ends, not before.
  EXPECT_EXIT(
      {
        vendrel::GuardProcess();
        {
          vendrel::StopHold outer;
          {
            vendrel::StopHold inner;
            ::raise(SIGTERM);
            ::raise(SIGINT);  // a second one adds nothing
          }
          testing_support::WriteFile(marker, "x");
        }
        ::_exit(0);
      },
      testing::KilledBySignal(SIGTERM), "");
  EXPECT_TRUE(Exists(marker));
#if !VENDREL_TSAN
  // Held on one thread while the signal may reach another. (Not under ThreadSanitizer, whose
  // own delivery of a signal that another thread of a forked child sends is not reliable;
  // the end-to-end stop tests cover that build.)
  ::unlink(marker.c_str());
  EXPECT_EXIT(
      {
        vendrel::GuardProcess();
        std::atomic<bool> sent{false};
        std::thread sender;
        {
          vendrel::StopHold hold;
          sender = std::thread([&sent] {
            ::kill(::getpid(), SIGHUP);
            sent.store(true);
          });
          while (!sent.load()) ::usleep(1000);
          ::usleep(50 * 1000);
          testing_support::WriteFile(marker, "x");
        }
        sender.join();
        ::_exit(0);
      },
      testing::KilledBySignal(SIGHUP), "");
  EXPECT_TRUE(Exists(marker));
#endif
}

TEST(EarlyExitTest, SignalsIgnoredFromTheStartStayIgnored) {
  EXPECT_EXIT(
      {
        ::signal(SIGHUP, SIG_IGN);
        vendrel::GuardProcess();
        ::raise(SIGHUP);
        ::raise(SIGPIPE);  // ignored by the guards
        ::_exit(7);
      },
      testing::ExitedWithCode(7), "");
}

constexpr bool kSanitizedAllocator = VENDREL_ASAN || VENDREL_TSAN;

// Where an allocation goes, so that it cannot be left out.
char* volatile sink = nullptr;

TEST(EarlyExitTest, MemoryExhaustionIsAFatalReportNamingTheWork) {
  if (kSanitizedAllocator) {
    GTEST_SKIP() << "the sanitizer's allocator ends the process itself when memory runs out";
  }
  testing_support::TempDir dir;
  const std::string temp = dir / "temp";
  EXPECT_EXIT(
      {
        vendrel::GuardProcess();
        testing_support::WriteFile(temp, "x");
        vendrel::RemoveAtEarlyExit(temp);
        vendrel::SetMemoryUse("loading 'big.json'");
        sink = new char[size_t{1} << 62];
        ::_exit(0);
      },
      testing::ExitedWithCode(1), "^[0-9/]+ [0-9:]+ out of memory while loading 'big.json'\n$");
  EXPECT_FALSE(Exists(temp));
  // On another thread, with nothing named.
  EXPECT_EXIT(
      {
        vendrel::GuardProcess();
        std::thread([] { sink = new char[size_t{1} << 62]; }).join();
        ::_exit(0);
      },
      testing::ExitedWithCode(1), "^[0-9/]+ [0-9:]+ out of memory\n$");
}

// Inside TryAllocating, memory running out on that thread is a false return, the step's
// memory freed; outside it, and on other threads meanwhile, it is the fatal report. A
// library's exhaustion (OutOfMemory) is the same report, erasing a transient line first
// while a report hook is set.
TEST(EarlyExitTest, TryAllocatingTurnsExhaustionIntoAFailure) {
  if (kSanitizedAllocator) {
    GTEST_SKIP() << "the sanitizer's allocator ends the process itself when memory runs out";
  }
  const struct Row {
    const char* name;
    size_t bytes;
    bool made;
  } rows[] = {{"memory to be had", 1 << 20, true}, {"no memory", size_t{1} << 62, false}};
  for (const Row& row : rows) {
    EXPECT_EXIT(
        {
          vendrel::GuardProcess();
          std::unique_ptr<char[]> got;
          const bool made = vendrel::TryAllocating([&] { got.reset(new char[row.bytes]); });
          ::_exit(made == row.made && (got != nullptr) == row.made ? 3 : 4);
        },
        testing::ExitedWithCode(3), "")
        << row.name;
  }
  EXPECT_EXIT(
      {
        vendrel::GuardProcess();
        vendrel::SetMemoryUse("checking 'src'");
        vendrel::TryAllocating([] { sink = new char[size_t{1} << 62]; });
        sink = new char[size_t{1} << 62];
        ::_exit(0);
      },
      testing::ExitedWithCode(1), "^[0-9/]+ [0-9:]+ out of memory while checking 'src'\n$")
      << "after TryAllocating";
  EXPECT_EXIT(
      {
        vendrel::GuardProcess();
        vendrel::TryAllocating([] { std::thread([] { sink = new char[size_t{1} << 62]; }).join(); });
        ::_exit(0);
      },
      testing::ExitedWithCode(1), "^[0-9/]+ [0-9:]+ out of memory\n$")
      << "another thread meanwhile";
  EXPECT_EXIT(
      {
        vendrel::GuardProcess();
        vendrel::SetMemoryUse("describing 'src'");
        vendrel::SetBeforeReportHook([] {});
        vendrel::OutOfMemory();
      },
      testing::ExitedWithCode(1), "^\r\033\\[K[0-9/]+ [0-9:]+ out of memory while describing 'src'\n$")
      << "a library's exhaustion, a transient line shown";
}

}  // namespace
