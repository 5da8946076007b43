#include "vendrel/base/process_guards.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <thread>

#include "support/run.h"
#include "vendrel/base/fatal.h"
#include "vendrel/base/logging.h"
#include "vendrel/base/sanitizers.h"

namespace {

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
