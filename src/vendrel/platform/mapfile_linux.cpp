#include "vendrel/base/mapfile.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>

namespace vendrel {
namespace {

// The mappings that a SIGBUS may come from, for the handler; a slot with begin 0 is free.
constexpr int kSlots = 16;
struct Guarded {
  std::atomic<uintptr_t> begin{0};
  std::atomic<uintptr_t> end{0};
  std::atomic<bool> cut{false};
};
Guarded guarded[kSlots];
std::mutex slots_mu;  // taking and giving back slots; the handler only reads

uintptr_t page_size = 4096;
struct sigaction previous {};
bool installed = false;

// A read past the end of a file that shrank: a page of zero bytes takes the place of the
// missing one, and the read is made again. Any other SIGBUS goes where it went before.
void OnBus(int sig, siginfo_t* info, void* context) {
  const auto at = reinterpret_cast<uintptr_t>(info->si_addr);
  for (Guarded& g : guarded) {
    const uintptr_t begin = g.begin.load();
    if (begin == 0 || at < begin || at >= g.end.load()) continue;
    const int saved = errno;
    void* page = ::mmap(reinterpret_cast<void*>(at & ~(page_size - 1)), page_size, PROT_READ,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    errno = saved;
    if (page != MAP_FAILED) {
      g.cut.store(true);
      return;
    }
    break;
  }
  if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
    previous.sa_sigaction(sig, info, context);
    return;
  }
  if ((previous.sa_flags & SA_SIGINFO) == 0 && previous.sa_handler != SIG_DFL &&
      previous.sa_handler != SIG_IGN) {
    previous.sa_handler(sig);
    return;
  }
  // The default action: taken when the faulting access is made again, or at once for a
  // signal that was sent.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  if (info->si_code <= 0) ::raise(sig);
}

// Installs OnBus once; false when it cannot be.
bool InstallOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    const long size = ::sysconf(_SC_PAGESIZE);
    if (size > 0) page_size = static_cast<uintptr_t>(size);
    struct sigaction bus {};
    bus.sa_sigaction = &OnBus;
    bus.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&bus.sa_mask);
    installed = ::sigaction(SIGBUS, &bus, &previous) == 0;
  });
  return installed;
}

}  // namespace

MappedFile::~MappedFile() { Unmap(); }

bool MappedFile::Map(int fd, size_t size) {
  Unmap();
  if (size == 0 || !InstallOnce()) return false;
  std::lock_guard<std::mutex> lock(slots_mu);
  int slot = 0;
  while (slot < kSlots && guarded[slot].begin.load() != 0) ++slot;
  if (slot == kSlots) return false;
  void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (p == MAP_FAILED) return false;
  // The whole file is wanted: reading ahead of the readers starts now.
  ::madvise(p, size, MADV_WILLNEED);
  data_ = static_cast<char*>(p);
  size_ = size;
  length_ = (size + page_size - 1) & ~(page_size - 1);
  slot_ = slot;
  Guarded& g = guarded[slot];
  g.cut.store(false);
  g.end.store(reinterpret_cast<uintptr_t>(data_) + length_);
  g.begin.store(reinterpret_cast<uintptr_t>(data_));
  return true;
}

void MappedFile::LetGo(const char* from, const char* to) const {
  if (data_ == nullptr || from < data_ || to > data_ + size_) return;
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(from) + page_size - 1) & ~(page_size - 1);
  const uintptr_t end = reinterpret_cast<uintptr_t>(to) & ~(page_size - 1);
  if (begin < end) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

bool MappedFile::cut_short() const { return slot_ >= 0 && guarded[slot_].cut.load(); }

void MappedFile::Unmap() {
  if (data_ == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(slots_mu);
    guarded[slot_].begin.store(0);
    guarded[slot_].end.store(0);
  }
  ::munmap(data_, length_);
  data_ = nullptr;
  size_ = length_ = 0;
  slot_ = -1;
}

}  // namespace vendrel
