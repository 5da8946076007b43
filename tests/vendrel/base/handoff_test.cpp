// The bounded hand-off between one producing and one consuming thread: buffers arrive in
// order, no more than N are out at once and their room is reused; Close, Stop, Drain and a
// timeout end the waits they should. And WriteBehind over it: a failed write refuses every
// later piece with that failure, with its thread or without one.
#include "vendrel/base/handoff.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/run.h"
#include "support/same_text.h"
#include "vendrel/durable/safefile.h"
#include "vendrel/base/thread_start.h"
#include "vendrel/durable/write_behind.h"

namespace vendrel {
namespace {

using testing_support::ReadFile;
using testing_support::TempDir;

// Zero makes no sleep call at all, so the fast side of a row is not slowed by a trip through the
// scheduler.
void Pause(int microseconds) {
  if (microseconds > 0) std::this_thread::sleep_for(std::chrono::microseconds(microseconds));
}

struct Numbered {
  int value = -1;
  std::string text;
};

TEST(Handoff, BuffersArriveInOrderAtMostNOutAndAreReused) {
  const struct Row {
    const char* name;
    int consumer_sleep_us;  // the slow side shows whether the bound holds
    int producer_sleep_us;
  } rows[] = {
      {"slow consumer", 200, 0},
      {"slow producer", 0, 200},
      {"both fast", 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    constexpr int kCount = 500;
    Handoff<Numbered, 3> handoff;
    // Raised after Fill returns and lowered before Return, so it never exceeds the buffers really
    // out; a reading of 4 would prove the bound of 3 broken.
    std::atomic<int> out{0};  // filled and not yet returned
    std::atomic<int> most_out{0};
    std::vector<const Numbered*> addresses;
    std::thread producer([&] {
      for (int i = 0; i < kCount; ++i) {
        Numbered* b = handoff.Fill();
        ASSERT_NE(b, nullptr);
        const int now = ++out;
        // A separate load and store are enough, since only the producer writes this maximum.
        if (now > most_out.load()) most_out.store(now);
        b->value = i;
        b->text.assign("piece " + std::to_string(i));
        handoff.Publish();
        Pause(row.producer_sleep_us);
      }
      // Ends the consumer's loop: Next gives null once the published buffers are used up, where it
      // would otherwise wait for more.
      handoff.Close();
    });
    int expected = 0;
    while (const Numbered* b = handoff.Next()) {
      EXPECT_EQ(b->value, expected);
      EXPECT_EQ(b->text, "piece " + std::to_string(expected));
      // Six addresses cover two rounds of three buffers, so piece 0 should share its buffer with
      // piece 3, 1 with 4 and 2 with 5.
      if (addresses.size() < 6) addresses.push_back(b);
      ++expected;
      Pause(row.consumer_sleep_us);
      // Must come before Return. With three out, returning first would let the producer fill again
      // and count 4 before this line ran.
      --out;
      handoff.Return();
    }
    producer.join();
    EXPECT_EQ(expected, kCount);
    EXPECT_LE(most_out.load(), 3);
    ASSERT_EQ(addresses.size(), 6u);
    // Three buffers, in turn.
    EXPECT_EQ(addresses[0], addresses[3]);
    EXPECT_EQ(addresses[1], addresses[4]);
    EXPECT_EQ(addresses[2], addresses[5]);
    EXPECT_NE(addresses[0], addresses[1]);
  }
}

TEST(Handoff, DrainWaitsForEveryBufferBack) {
  Handoff<int, 4> handoff;
  std::atomic<int> returned{0};
  // Three of the four buffers are filled, so Fill finds room although no consumer runs yet.
  for (int i = 0; i < 3; ++i) {
    *handoff.Fill() = i;
    handoff.Publish();
  }
  std::thread consumer([&] {
    for (int i = 0; i < 3; ++i) {
      const int* b = handoff.Next();
      ASSERT_NE(b, nullptr);
      EXPECT_EQ(*b, i);
      // Keeps buffers out for a while, so that Drain has something to wait for.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      // Counted before Return, so that the count is already 3 when Drain sees the last buffer
      // back.
      ++returned;
      handoff.Return();
    }
  });
  EXPECT_TRUE(handoff.Drain());
  EXPECT_EQ(returned.load(), 3);
  consumer.join();
  // With every buffer back, DrainAll hands the producer each of the four, published or not.
  std::vector<int*> visited;
  EXPECT_TRUE(handoff.DrainAll([&](int& b) { visited.push_back(&b); }));
  ASSERT_EQ(visited.size(), 4u);
  // Sorting puts equal addresses side by side, so unique reaching the end shows that the four are
  // distinct.
  std::sort(visited.begin(), visited.end());
  EXPECT_EQ(std::unique(visited.begin(), visited.end()), visited.end());
  handoff.Stop();
  EXPECT_FALSE(handoff.DrainAll([&](int&) { ADD_FAILURE() << "visited once stopped"; }));
}

TEST(Handoff, WaitsEndOnStopCloseAndTimeout) {
  const struct Row {
    const char* name;
    bool fill_all_first;  // the producer's Fill then blocks for room
    bool stop;            // else Close
  } rows[] = {
      {"stop ends a producer waiting for room", true, true},
      {"stop ends a consumer waiting for a buffer", false, true},
      {"close ends a consumer once the buffers are taken", true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Handoff<int, 2> handoff;
    // Two published buffers use up the whole room of two, so a third Fill has to wait.
    if (row.fill_all_first) {
      for (int i = 0; i < 2; ++i) {
        *handoff.Fill() = i;
        handoff.Publish();
      }
    }
    std::thread other([&] {
      // Gives the main thread time to block first. The expected results are the same if the stop
      // or close comes earlier, so the delay cannot make the test fail.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (row.stop) {
        handoff.Stop();
      } else {
        handoff.Close();
      }
    });
    // Unlike Stop, Close still lets both published buffers be taken in order; only then does Next
    // give null.
    if (!row.stop) {
      for (int i = 0; i < 2; ++i) {
        const int* b = handoff.Next();
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(*b, i);
        handoff.Return();
      }
      EXPECT_EQ(handoff.Next(), nullptr);
    } else if (row.fill_all_first) {
      // Nobody returns a buffer here, so only Stop can end this wait. Drain reports false for the
      // same reason: the two buffers never came back.
      EXPECT_EQ(handoff.Fill(), nullptr);
      EXPECT_FALSE(handoff.Drain());
      EXPECT_EQ(handoff.Next(), nullptr) << "nothing changes hands once stopped";
    } else {
      EXPECT_EQ(handoff.Next(), nullptr);
      EXPECT_EQ(handoff.Fill(), nullptr);
    }
    other.join();
  }
  Handoff<int, 2> empty;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(empty.Next(std::chrono::milliseconds(30)), nullptr);
  // Only the lower bound is checked, as a busy machine may wake the thread much later.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
}

// A write beyond the file size limit fails (EFBIG with SIGXFSZ ignored).
class FileSizeLimit : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved_), 0);
    // The default action of this signal ends the process, which would take the test down before
    // the write could report its error.
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
  }
  void TearDown() override {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, old_handler_);
  }
  // Lowers the soft limit alone. The hard limit stays as saved, so the old value can be put back
  // without privileges.
  static void Limit(rlim_t bytes) {
    struct rlimit limit = saved_;
    limit.rlim_cur = bytes;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  }
  static inline struct rlimit saved_ {};
  sighandler_t old_handler_ = SIG_DFL;
};

TEST_F(FileSizeLimit, WriteBehindWritesInOrderAndRefusesEveryPieceAfterAFailure) {
  const std::string piece(64 * 1024, 'w');
  const struct Row {
    const char* name;
    rlim_t limit;    // 0: none
    bool no_thread;  // its thread cannot be started: pieces are written as they come
  } rows[] = {
      {"every write succeeds", 0, false},
      {"a write fails part way", 1024 * 1024, false},
      {"every write succeeds, without a thread", 0, true},
      {"a write fails part way, without a thread", 1024 * 1024, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The unary plus turns the lambda into a function pointer, which the conditional needs to
    // share a type with nullptr. A hook that returns false refuses the thread; null removes the
    // hook.
    SetThreadStartHook(row.no_thread ? +[] { return false; } : nullptr);
    TempDir tmp;
    const std::string path = tmp / "out.txt";
    SafeFileWriter file;
    std::string err;
    ASSERT_TRUE(file.Open(path, 0644, &err)) << err;
    // The limit holds for the whole process, not just this file. At 1 MiB it leaves room for 16 of
    // the 256 pieces of 64 KiB.
    if (row.limit > 0) Limit(row.limit);
    std::string expected;
    std::string first_failure;
    size_t refused = 0;
    {
      WriteBehind behind(file);
      for (int i = 0; i < 256; ++i) {
        std::string text = piece;
        // The first letter marks the place of a piece, so a swap of neighbours shows in the file.
        // It repeats after 26: pieces 0 and 26 both start with 'a'.
        text[0] = static_cast<char>('a' + i % 26);
        std::string give_err;
        // The text is read again after a successful Give, so the test relies on Give leaving it
        // unchanged.
        if (behind.Give(text, &give_err)) {
          EXPECT_EQ(refused, 0u) << "a piece taken after one was refused, at " << i;
          expected += text;
        } else {
          if (first_failure.empty()) first_failure = give_err;
          // Later pieces must carry the first failure's text, not an error of their own.
          EXPECT_EQ(give_err, first_failure) << "piece " << i;
          ++refused;
        }
      }
      std::string finish_err;
      // Finish comes before Commit, so a failure that no Give reported still shows here, and the
      // file is committed only after every piece is written.
      const bool finished = behind.Finish(&finish_err);
      SetThreadStartHook(nullptr);
      EXPECT_EQ(finished, row.limit == 0) << finish_err;
      if (row.limit > 0) {
        EXPECT_GT(refused, 0u);
        EXPECT_NE(first_failure, "");
        EXPECT_EQ(finish_err, first_failure);
        EXPECT_NE(finish_err.find("File too large"), std::string::npos) << finish_err;
      }
    }
    // The old limit returns before the next row, whose writes would otherwise fail too. The
    // incomplete output is aborted, so there is no content to compare.
    if (row.limit > 0) {
      ::setrlimit(RLIMIT_FSIZE, &saved_);
      file.Abort();
      continue;
    }
    ASSERT_TRUE(file.Commit(&err)) << err;
    EXPECT_TRUE(testing_support::SameText(ReadFile(path), expected))
        << "the pieces in the order given";
  }
}

}  // namespace
}  // namespace vendrel
