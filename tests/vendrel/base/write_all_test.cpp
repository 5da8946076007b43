#include "vendrel/base/write_all.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>

#include "support/same_text.h"

namespace {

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

}  // namespace
