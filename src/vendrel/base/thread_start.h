// Threads of the program's own, started with a small stack of a chosen size (pthread
// attributes) rather than the default, which reserves as much address space as the stack
// limit (8 MiB) for every thread: under an address-space limit fifteen such stacks cost
// 120 MiB. A start that fails (no thread to be had under a process limit, no address space
// for its stack) is a false return, never an exception: every caller then goes on without
// that thread, with the same result.
// A process that starts threads at a high rate (a fuzz target, thousands of inputs a second)
// may hand the bodies to threads of its own kept for reuse instead (SetThreadRunner).
// Thread-safety: a Thread object is used by one thread (the one that started it) at a time;
// SetThreadStartHook and SetThreadRunner may be called from any thread. Ownership: the body is
// moved into the new thread and destroyed there when it returns.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdlib>
#include <new>
#include <utility>

#include "vendrel/base/sanitizers.h"

namespace vendrel {

// The stack of every thread started here. The code on them keeps its depth off the machine
// stack (the walk and the JSON reader and writer work with explicit stacks): the deepest
// measured, reading a definition whose resources hold 10,000 levels of nesting, used 14 KiB.
#if VENDREL_ANY_SANITIZER
inline constexpr size_t kThreadStack = 1024 * 1024;  // the sanitizers' frames are larger
#else
inline constexpr size_t kThreadStack = 256 * 1024;
#endif

// Functions that run bodies on threads of their own, kept for reuse, in place of a new thread
// for each start: AddressSanitizer keeps a record of every thread ever started, so a process
// starting thousands a second grows without end (and is stopped at 4 Mi threads started).
// The runner's threads have a stack of their own size, kThreadStack at least.
struct ThreadRunner {
  // Runs run(arg) on another thread; a handle for join or detach, or null when none can.
  void* (*start)(void (*run)(void* arg), void* arg);
  // Waits until the body started with `handle` has returned; the handle is spent.
  void (*join)(void* handle);
  // Spends the handle at once; the body runs on to its end.
  void (*detach)(void* handle);
};

class Thread {
 public:
  Thread() = default;
  // Joins a thread that was started and neither joined nor detached.
  ~Thread() { Join(); }
  Thread(Thread&& other) noexcept
      : handle_(other.handle_),
        runner_(other.runner_),
        lent_(other.lent_),
        running_(other.running_) {
    other.running_ = false;
  }
  Thread& operator=(Thread&&) = delete;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Starts `body()` on a new thread with a stack of `stack` bytes; false when none could be
  // started (the body is then dropped here, never run). Requires !joinable().
  template <typename Body>
  bool Start(Body body, size_t stack = kThreadStack) {
    // Held in memory from malloc: with none left the start fails rather than ending the run.
    void* room = std::malloc(sizeof(Held<Body>));
    if (room == nullptr) return false;
    auto* held = new (room) Held<Body>(std::move(body));
    if (StartRaw(held, stack)) return true;
    held->~Held<Body>();
    std::free(room);
    return false;
  }

  bool joinable() const { return running_; }
  // Waits for the thread to end (nothing when none runs).
  void Join();
  // Lets the thread run on its own; the object no longer refers to it.
  void Detach();

 private:
  // What the new thread runs: `run(this)`, which also destroys and frees the object.
  struct Runnable {
    void (*run)(Runnable* self);
  };
  template <typename Body>
  struct Held : Runnable {
    explicit Held(Body&& b) : Runnable{&Held::Run}, body(std::move(b)) {}
    Body body;
    static void Run(Runnable* self) {
      auto* held = static_cast<Held*>(self);
      held->body();
      held->~Held();
      std::free(held);
    }
  };

  bool StartRaw(Runnable* runnable, size_t stack);

  pthread_t handle_{};                    // while running_ on a thread started here
  const ThreadRunner* runner_ = nullptr;  // while running_ on a runner's thread
  void* lent_ = nullptr;                  // the runner's handle
  bool running_ = false;
};

// For tests: a function consulted before every start; when it returns false, that start fails
// as one refused by the system does. Null for none.
using ThreadStartHook = bool (*)();
void SetThreadStartHook(ThreadStartHook hook);

// The runner every later start uses (the start hook is consulted first); null for a new
// thread per start, the default. A runner set must outlive every thread started with it.
void SetThreadRunner(const ThreadRunner* runner);

}  // namespace vendrel
