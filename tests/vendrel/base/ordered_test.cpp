// Work made on threads and used in order: every piece made once and used once, in order,
// after it was made, never more than the window ahead of the piece in use (callers reuse
// the room of piece i - window for piece i), and a stop that ends the run without waiting
// for pieces that were not started.
#include "vendrel/base/ordered.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "vendrel/base/thread_start.h"

namespace vendrel {
namespace {

TEST(RunOrderedTest, EachPieceMadeThenUsedInOrderWithinTheWindow) {
  struct Row {
    size_t n, threads, window;
    long stop_at;  // the piece whose use returns false, or -1
  };
  const Row rows[] = {
      {0, 4, 4, -1},    {1, 4, 4, -1},    {3, 8, 8, -1},     {2000, 8, 8, -1},
      {2000, 8, 1, -1}, {300, 16, 3, -1}, {2000, 1, 4, -1},  {2000, 8, 8, 700},
      {2000, 15, 2, 0}, {50, 4, 4, 49},
  };
  for (const Row& row : rows) {
    std::vector<std::atomic<int>> made(row.n);
    std::atomic<size_t> used{0};
    std::atomic<bool> outside{false};
    size_t next_use = 0;
    bool in_order = true;
    const bool all = RunOrdered(
        row.n, row.threads, row.window,
        [&](size_t i) {
          if (i >= used.load() + row.window) outside = true;
          if (i % 7 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
          made[i].fetch_add(1);
        },
        [&](size_t i) {
          if (i != next_use++ || made[i].load() != 1) in_order = false;
          used.store(i + 1);
          return static_cast<long>(i) != row.stop_at;
        });
    const size_t expect_used = row.stop_at < 0 ? row.n : static_cast<size_t>(row.stop_at) + 1;
    EXPECT_EQ(all, row.stop_at < 0) << row.n << "/" << row.threads;
    EXPECT_TRUE(in_order) << row.n << "/" << row.threads;
    EXPECT_FALSE(outside) << row.n << "/" << row.threads;
    EXPECT_EQ(next_use, expect_used) << row.n << "/" << row.threads;
    for (size_t i = 0; i < row.n; ++i) {
      EXPECT_LE(made[i].load(), 1) << i;
      if (i < expect_used) {
        EXPECT_EQ(made[i].load(), 1) << i;
      }
      if (i >= expect_used + row.window) {
        EXPECT_EQ(made[i].load(), 0) << i;
      }
    }
  }
}

// Threads that cannot be started are done without: every piece is still made once and used
// in order, on the threads there are or on the calling one.
std::atomic<int> starts_left{0};
bool StartWhileAllowed() { return starts_left.fetch_sub(1) > 0; }

TEST(RunOrderedTest, ThreadsThatCannotStartAreDoneWithout) {
  const struct Row {
    const char* name;
    int starts;
  } rows[] = {{"no thread starts", 0}, {"one of eight starts", 1}, {"five of eight start", 5}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    starts_left = row.starts;
    SetThreadStartHook(&StartWhileAllowed);
    const std::thread::id caller = std::this_thread::get_id();
    std::vector<std::atomic<int>> made(500);
    std::atomic<size_t> on_caller{0};
    size_t next_use = 0;
    bool in_order = true;
    const bool all = RunOrdered(
        made.size(), 8, 4,
        [&](size_t i) {
          if (std::this_thread::get_id() == caller) on_caller.fetch_add(1);
          made[i].fetch_add(1);
        },
        [&](size_t i) {
          if (i != next_use++ || made[i].load() != 1) in_order = false;
          return true;
        });
    SetThreadStartHook(nullptr);
    EXPECT_TRUE(all);
    EXPECT_TRUE(in_order);
    EXPECT_EQ(next_use, made.size());
    for (size_t i = 0; i < made.size(); ++i) EXPECT_EQ(made[i].load(), 1) << i;
    EXPECT_EQ(on_caller.load() == made.size(), row.starts == 0);
  }
}

}  // namespace
}  // namespace vendrel
