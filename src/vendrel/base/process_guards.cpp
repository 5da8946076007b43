#include "vendrel/base/process_guards.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

#include "vendrel/base/allocator.h"
#include "vendrel/base/logging.h"

namespace vendrel {
namespace {

// The files an early end removes. A slot is free, being filled, or armed; only armed slots
// are read, by whichever thread ends the process.
constexpr int kSlots = 4;
enum SlotState : int { kFree, kFilling, kArmed };
struct Slot {
  std::atomic<int> state{kFree};
  char path[PATH_MAX];
};
Slot slots[kSlots];

// Stop signals: the number of StopHolds alive times kHoldUnit, plus the number of the first
// signal that arrived while one was (0 for none). One word, so that a signal and the end of
// the last hold cannot miss each other.
constexpr int kHoldUnit = 256;
std::atomic<int> stop_state{0};

// What the run is working on, for the out-of-memory report: two buffers, so that a report
// on another thread reads a whole text while the owner writes the next one.
constexpr size_t kUseSize = PATH_MAX + 64;
char memory_use[2][kUseSize];
size_t memory_use_length[2];
std::atomic<int> memory_use_current{0};
std::atomic<bool> out_of_memory{false};
// Inside TryAllocating on this thread: exhaustion throws std::bad_alloc for it to catch.
thread_local bool allocation_may_fail = false;

// Only system calls and atomics: this runs in signal handlers and with no memory left.
void RemoveRegistered() {
  for (int i = kSlots - 1; i >= 0; --i) {
    if (slots[i].state.load() == kArmed) ::unlink(slots[i].path);
  }
}

[[noreturn]] void StopBySignal(int sig) {
  RemoveRegistered();
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);
}

void OnStopSignal(int sig) {
  const int saved_errno = errno;
  int state = stop_state.load();
  for (;;) {
    if (state < kHoldUnit) StopBySignal(sig);
    // Held: the first signal acts when the last hold ends; later ones add nothing.
    if (state % kHoldUnit != 0 || stop_state.compare_exchange_weak(state, state + sig)) break;
  }
  errno = saved_errno;
}

// The new-handler: no memory is asked for here, since none is left.
[[noreturn]] void OnOutOfMemory() {
  if (allocation_may_fail) throw std::bad_alloc();
  if (out_of_memory.exchange(true)) {
    for (;;) ::pause();  // another thread is reporting and ending the process
  }
  RemoveRegistered();
  char stamp[32];
  const size_t stamp_length = DateStamp(stamp, sizeof stamp);
  const int current = memory_use_current.load();
  static const char kErase[] = "\r\033[K";
  static const char kText[] = "out of memory";
  static const char kWhile[] = " while ";
  const size_t use_length = memory_use_length[current];
  // The hook itself may not run here (it belongs to the thread that owns the run); while one
  // is set, a transient line may stand on the terminal and is erased the same way.
  const bool erase = HasBeforeReportHook();
  struct iovec parts[6] = {
      {const_cast<char*>(kErase), erase ? sizeof kErase - 1 : 0},
      {stamp, stamp_length},
      {const_cast<char*>(kText), sizeof kText - 1},
      {const_cast<char*>(kWhile), use_length > 0 ? sizeof kWhile - 1 : 0},
      {memory_use[current], use_length},
      {const_cast<char*>("\n"), 1},
  };
  ssize_t ignored = ::writev(STDERR_FILENO, parts, 6);
  (void)ignored;
  ::_exit(1);
}

}  // namespace

void ExitRemovingFiles(int status) {
  std::fflush(nullptr);
  RemoveRegistered();
  // _exit: worker threads may still be running, and static destructors must not race them.
  ::_exit(status);
}

void GuardProcess() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is `fd` itself, since those below it are taken by now.
    const int held = ::open("/dev/null", O_RDONLY);
    if (held >= 0 && held != fd) {
      ::dup2(held, fd);
      ::close(held);
    }
  }

  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);

  struct sigaction stop {};
  stop.sa_handler = &OnStopSignal;
  stop.sa_flags = SA_RESTART;
  sigemptyset(&stop.sa_mask);
  for (int sig : {SIGHUP, SIGINT, SIGTERM}) sigaddset(&stop.sa_mask, sig);
  for (int sig : {SIGHUP, SIGINT, SIGTERM}) {
    struct sigaction old {};
    // A signal ignored from the start (nohup, a background job) stays ignored.
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    ::sigaction(sig, &stop, nullptr);
  }

  std::set_new_handler(&OnOutOfMemory);
  ShareOneHeapUnderALimit();
}

void OutOfMemory() { OnOutOfMemory(); }

bool TryAllocating(void (*make)(void* context), void* context) {
  const bool outer = allocation_may_fail;
  allocation_may_fail = true;
  bool made = true;
  try {
    make(context);
  } catch (const std::bad_alloc&) {
    made = false;
  }
  allocation_may_fail = outer;
  return made;
}

void SetMemoryUse(std::string_view what) {
  const int next = 1 - memory_use_current.load();
  const size_t n = std::min(what.size(), kUseSize);
  std::memcpy(memory_use[next], what.data(), n);
  memory_use_length[next] = n;
  memory_use_current.store(next);
}

int RemoveAtEarlyExit(const std::string& path) {
  if (path.size() >= PATH_MAX) return -1;
  for (int i = 0; i < kSlots; ++i) {
    int expected = kFree;
    if (!slots[i].state.compare_exchange_strong(expected, kFilling)) continue;
    std::memcpy(slots[i].path, path.c_str(), path.size() + 1);
    slots[i].state.store(kArmed);
    return i;
  }
  return -1;
}

void ForgetAtEarlyExit(int handle) {
  if (handle >= 0 && handle < kSlots) slots[handle].state.store(kFree);
}

StopHold::StopHold() { stop_state.fetch_add(kHoldUnit); }

StopHold::~StopHold() {
  int state = stop_state.load();
  for (;;) {
    const int holds = state / kHoldUnit - 1;
    const int next = holds > 0 ? state - kHoldUnit : 0;
    if (!stop_state.compare_exchange_weak(state, next)) continue;
    if (holds == 0 && state % kHoldUnit != 0) StopBySignal(state % kHoldUnit);
    return;
  }
}

}  // namespace vendrel
