// Threads started with a stack of the size asked for, whose start can fail without an
// exception: the body then never runs and is destroyed at once, under a refusal of the
// system (a stack no address space can hold) as under the test hook.
#include "vendrel/base/thread_start.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "support/run.h"

namespace vendrel {
namespace {

// The size of the calling thread's stack.
size_t OwnStackSize() {
  pthread_attr_t attr;
  size_t size = 0;
  if (::pthread_getattr_np(::pthread_self(), &attr) != 0) return 0;
  ::pthread_attr_getstacksize(&attr, &size);
  ::pthread_attr_destroy(&attr);
  return size;
}

TEST(ThreadStartTest, TheBodyRunsOnAStackOfTheSizeAsked) {
  const struct Row {
    const char* name;
    size_t asked;
    size_t least;  // the stack is at least this large
    size_t most;   // and at most this large
  } rows[] = {
      {"the default", kThreadStack, kThreadStack, kThreadStack + 64 * 1024},
      {"a larger one", 4 << 20, 4 << 20, (4 << 20) + 64 * 1024},
      // (A sanitizer runtime raises small stacks to a size of its own, kThreadStack there.)
      {"below the system's least", 1, static_cast<size_t>(PTHREAD_STACK_MIN), kThreadStack},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    size_t size = 0;
    bool other = false;
    const pthread_t self = ::pthread_self();
    Thread t;
    ASSERT_TRUE(t.Start(
        [&] {
          size = OwnStackSize();
          other = ::pthread_equal(::pthread_self(), self) == 0;
        },
        row.asked));
    EXPECT_TRUE(t.joinable());
    t.Join();
    EXPECT_FALSE(t.joinable());
    EXPECT_TRUE(other) << "the body ran on the starting thread";
    EXPECT_GE(size, row.least);
    EXPECT_LE(size, row.most);
  }
}

// What a body holds is let go where the start fails, and on the thread after it ran.
TEST(ThreadStartTest, AFailedStartDropsTheBodyWithoutRunningIt) {
  const struct Row {
    const char* name;
    bool refuse;  // through the hook
    size_t stack;
    bool starts;
  } rows[] = {
      {"refused by the hook", true, kThreadStack, false},
      {"no address space for the stack", false, size_t{1} << 52, false},
      {"started", false, kThreadStack, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SetThreadStartHook(row.refuse ? +[] { return false; } : nullptr);
    auto held = std::make_shared<int>(7);
    std::atomic<bool> ran{false};
    Thread t;
    const bool started = t.Start([held, &ran] { ran = *held == 7; }, row.stack);
    SetThreadStartHook(nullptr);
    const bool expect_start = row.starts;
    EXPECT_EQ(started, expect_start);
    EXPECT_EQ(t.joinable(), expect_start);
    t.Join();
    EXPECT_EQ(ran.load(), expect_start);
    EXPECT_EQ(held.use_count(), 1) << "the body's copy is destroyed";
  }
}

TEST(ThreadStartTest, DetachedAndMovedThreadsRunOn) {
  // Shared with the detached thread, which may outlive this test's frame.
  struct Count {
    std::mutex mu;
    std::condition_variable changed;
    int done = 0;
    void Add(int n) {
      std::lock_guard<std::mutex> lock(mu);
      done += n;
      changed.notify_all();
    }
  };
  auto count = std::make_shared<Count>();
  {
    Thread t;
    ASSERT_TRUE(t.Start([count] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      count->Add(1);
    }));
    t.Detach();
    EXPECT_FALSE(t.joinable());
  }  // not waited for
  Thread a;
  ASSERT_TRUE(a.Start([count] { count->Add(10); }));
  Thread b(std::move(a));
  EXPECT_FALSE(a.joinable());
  EXPECT_TRUE(b.joinable());
  b.Join();
  std::unique_lock<std::mutex> lock(count->mu);
  EXPECT_GE(count->done, 10);
  // The detached one runs to its end: waited for here up to the harness's deadline.
  EXPECT_TRUE(
      count->changed.wait_for(lock, std::chrono::seconds(testing_support::DefaultTimeoutSeconds()),
                              [&] { return count->done == 11; }))
      << count->done;
}

// A runner in place: every start, join and detach goes to it (a moved thread's too), the start
// hook is asked first, and a start the runner cannot make drops the body unrun.
struct CountingRunner {
  static inline std::atomic<int> starts{0}, joins{0}, detaches{0};
  static inline std::atomic<bool> refuse{false};
  static void* Start(void (*run)(void*), void* arg) {
    starts.fetch_add(1);
    if (refuse.load()) return nullptr;
    return new std::thread(run, arg);
  }
  static void Join(void* handle) {
    joins.fetch_add(1);
    auto* t = static_cast<std::thread*>(handle);
    t->join();
    delete t;
  }
  static void Detach(void* handle) {
    detaches.fetch_add(1);
    auto* t = static_cast<std::thread*>(handle);
    t->detach();
    delete t;
  }
};

TEST(ThreadStartTest, ARunnerTakesEveryStartJoinAndDetach) {
  static const ThreadRunner runner{&CountingRunner::Start, &CountingRunner::Join,
                                   &CountingRunner::Detach};
  SetThreadRunner(&runner);
  std::atomic<int> done{0};
  const pthread_t self = ::pthread_self();
  std::atomic<bool> other{false};
  {
    Thread a;
    ASSERT_TRUE(a.Start([&] {
      other = ::pthread_equal(::pthread_self(), self) == 0;
      done.fetch_add(1);
    }));
    Thread b(std::move(a));
    b.Join();
    EXPECT_EQ(done.load(), 1) << "joined before the body returned";
    EXPECT_TRUE(other.load()) << "the body ran on the starting thread";

    Thread d;
    ASSERT_TRUE(d.Start([&done] { done.fetch_add(10); }));
    d.Detach();
    EXPECT_FALSE(d.joinable());

    SetThreadStartHook(+[] { return false; });
    Thread hooked;
    EXPECT_FALSE(hooked.Start([&done] { done.fetch_add(100); }));
    SetThreadStartHook(nullptr);

    CountingRunner::refuse = true;
    auto held = std::make_shared<int>(7);
    Thread refused;
    EXPECT_FALSE(refused.Start([held, &done] { done.fetch_add(100 * *held); }));
    EXPECT_FALSE(refused.joinable());
    EXPECT_EQ(held.use_count(), 1) << "the refused body's copy is destroyed";
    CountingRunner::refuse = false;
  }
  SetThreadRunner(nullptr);
  EXPECT_EQ(CountingRunner::starts.load(), 3) << "the hook's refusal reached the runner";
  EXPECT_EQ(CountingRunner::joins.load(), 1);
  EXPECT_EQ(CountingRunner::detaches.load(), 1);
  for (int i = 0; i < 5000 && done.load() != 11; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(done.load(), 11);
}

}  // namespace
}  // namespace vendrel
