// Work made on threads and used in order: every piece made once and used once, in order,
// after it was made, never more than the window ahead of the piece in use (callers reuse
// the room of piece i - window for piece i), and a stop that ends the run without waiting
// for pieces that were not started. A stream of pieces offered over time keeps the same
// rules, never uses a piece on the feeding thread, and stops when a use fails or it is told.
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

// Offers up to `offer` pieces to a stream, each room holding its piece's number, waiting
// (on this side only) while the window is full; stops the stream after `stop_after` offered.
struct StreamRun {
  size_t offered = 0;
  size_t used = 0;
  bool all = false;
  bool in_order = true;     // each use the next piece, made once, its room still its own
  bool outside = false;     // a piece made more than the window ahead of the one in use
  bool on_feeder = false;   // a use on the feeding thread
};

StreamRun Stream(size_t threads, size_t window, size_t offer, long fail_at, long stop_after) {
  StreamRun run;
  std::vector<size_t> rooms(window == 0 ? 1 : window);
  std::vector<std::atomic<int>> made(offer);
  std::atomic<size_t> used{0};
  std::atomic<bool> outside{false};
  const std::thread::id feeder = std::this_thread::get_id();
  OrderedStream stream(
      threads, window,
      [&](size_t i) {
        if (i >= used.load() + rooms.size()) outside = true;
        if (i % 5 == 0) std::this_thread::sleep_for(std::chrono::microseconds(30));
        made[i].fetch_add(1);
      },
      [&](size_t i) {
        if (std::this_thread::get_id() == feeder) run.on_feeder = true;
        if (i != used.load() || made[i].load() != 1 || rooms[i % rooms.size()] != i) {
          run.in_order = false;
        }
        used.store(i + 1);
        return static_cast<long>(i) != fail_at;
      });
  while (run.offered < offer) {
    if (static_cast<long>(run.offered) == stop_after) stream.Stop();
    const OrderedStream::Space space = stream.Room();
    if (space == OrderedStream::Space::kEnded) break;
    if (space == OrderedStream::Space::kFull) {
      std::this_thread::yield();
      continue;
    }
    EXPECT_EQ(stream.offered(), run.offered);
    rooms[run.offered % rooms.size()] = run.offered;
    stream.Offer();
    ++run.offered;
  }
  run.all = stream.Finish();
  run.used = used.load();
  run.outside = outside.load();
  for (size_t i = 0; i < offer; ++i) {
    EXPECT_LE(made[i].load(), 1) << i;
    if (i < run.used) {
      EXPECT_EQ(made[i].load(), 1) << i;
    }
    if (i >= run.offered) {
      EXPECT_EQ(made[i].load(), 0) << i;
    }
  }
  return run;
}

TEST(OrderedStreamTest, PiecesOfferedOverTimeAreMadeThenUsedInOrder) {
  const struct Row {
    size_t threads, window, offer;
    long fail_at;     // the piece whose use returns false, or -1
    long stop_after;  // the pieces offered when the feeder stops the stream, or -1
    size_t used;      // pieces used: exactly, or at most when the feeder stops
  } rows[] = {
      {3, 6, 0, -1, -1, 0},       {3, 6, 1, -1, -1, 1},     {3, 6, 2000, -1, -1, 2000},
      {1, 1, 500, -1, -1, 500},   {8, 2, 1000, -1, -1, 1000}, {0, 4, 300, -1, -1, 300},
      {3, 6, 2000, 700, -1, 701}, {4, 4, 100, 0, -1, 1},     {3, 6, 2000, -1, 900, 900},
      {2, 3, 50, -1, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.threads) + " threads, window " + std::to_string(row.window) +
                 ", " + std::to_string(row.offer) + " pieces");
    const StreamRun run = Stream(row.threads, row.window, row.offer, row.fail_at, row.stop_after);
    const bool whole = row.fail_at < 0 && row.stop_after < 0;
    EXPECT_EQ(run.all, whole);
    EXPECT_TRUE(run.in_order);
    EXPECT_FALSE(run.outside);
    EXPECT_FALSE(run.on_feeder);
    if (row.stop_after < 0) {
      EXPECT_EQ(run.used, row.used);
    } else {
      EXPECT_LE(run.used, row.used);
    }
    // After a failed use the stream refuses more pieces (it may have taken a few first).
    if (row.fail_at >= 0) {
      EXPECT_LE(run.offered, row.used + row.window);
    }
    if (whole) {
      EXPECT_EQ(run.offered, row.offer);
    }
  }
}

TEST(OrderedStreamTest, WithoutThreadsNothingIsOffered) {
  SetThreadStartHook([] { return false; });
  bool called = false;
  {
    OrderedStream stream(
        4, 4, [&](size_t) { called = true; }, [&](size_t) { return called = true; });
    EXPECT_EQ(stream.Room(), OrderedStream::Space::kEnded);
    EXPECT_TRUE(stream.Finish());
  }
  SetThreadStartHook(nullptr);
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace vendrel
