/*
 * Puts a body on a thread, either one lent by the installed runner or a fresh pthread, and later
 * ends it the same way. StartRaw records which kind it was in runner_, with lent_ or handle_ as
 * the matching handle. Join and Detach act only while running_ is set and then clear it, so a
 * handle is spent once.
 */
#include "vendrel/base/thread_start.h"

#include <limits.h>

#include <atomic>

namespace vendrel {
namespace {

std::atomic<ThreadStartHook> start_hook{nullptr};
std::atomic<const ThreadRunner*> thread_runner{nullptr};

}  // namespace

void SetThreadStartHook(ThreadStartHook hook) { start_hook.store(hook); }

void SetThreadRunner(const ThreadRunner* runner) { thread_runner.store(runner); }

// False means run was not called and the runnable still belongs to Start, which destroys and frees
// it.
bool Thread::StartRaw(Runnable* runnable, size_t stack) {
  if (ThreadStartHook hook = start_hook.load(); hook != nullptr && !hook()) return false;
  if (const ThreadRunner* runner = thread_runner.load(); runner != nullptr) {
    auto run = [](void* arg) {
      auto* r = static_cast<Runnable*>(arg);
      r->run(r);
    };
    lent_ = runner->start(run, runnable);
    // Kept per thread, since SetThreadRunner may install another runner before this handle is
    // joined.
    runner_ = lent_ != nullptr ? runner : nullptr;
    running_ = lent_ != nullptr;
    return running_;
  }
  runner_ = nullptr;
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) return false;
  const size_t least = static_cast<size_t>(PTHREAD_STACK_MIN);
  // pthread_attr_setstacksize refuses a size below the minimum.
  const size_t size = stack < least ? least : stack;
  auto trampoline = [](void* arg) -> void* {
    auto* r = static_cast<Runnable*>(arg);
    r->run(r);
    return nullptr;
  };
  // Failing with EAGAIN under a limit on threads or when the stack cannot be mapped.
  const bool ok = ::pthread_attr_setstacksize(&attr, size) == 0 &&
                  ::pthread_create(&handle_, &attr, trampoline, runnable) == 0;
  ::pthread_attr_destroy(&attr);
  running_ = ok;
  return ok;
}

void Thread::Join() {
  if (!running_) return;
  if (runner_ != nullptr) {
    runner_->join(lent_);
  } else {
    ::pthread_join(handle_, nullptr);
  }
  running_ = false;
}

void Thread::Detach() {
  if (!running_) return;
  if (runner_ != nullptr) {
    runner_->detach(lent_);
  } else {
    ::pthread_detach(handle_);
  }
  running_ = false;
}

}  // namespace vendrel
