#include "vendrel/base/contentfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "vendrel/base/failure_text.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace vendrel {
namespace {

// Files larger than this are announced to the kernel as read sequentially: below it one or
// two reads take the whole file and the announcement would only cost a system call.
constexpr int64_t kSequentialFrom = 256 * 1024;

#if defined(__x86_64__)
// Both kernels keep one byte lane per position: a match subtracts -1 (0xff) from its lane.
// A lane is widened into the 64-bit sums after at most 255 vectors, before it could wrap.
// They return the count over the whole vectors and leave the tail (< one vector) in `*done`.

__attribute__((target("avx2"))) int64_t CountByteAvx2(const unsigned char* p, size_t n,
                                                      unsigned char byte, size_t* done) {
  const __m256i needle = _mm256_set1_epi8(static_cast<char>(byte));
  const __m256i zero = _mm256_setzero_si256();
  __m256i sums = zero;
  size_t i = 0;
  while (n - i >= 32) {
    const size_t vectors = std::min<size_t>((n - i) / 32, 255);
    __m256i lanes = zero;
    for (size_t k = 0; k < vectors; ++k, i += 32) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
      lanes = _mm256_sub_epi8(lanes, _mm256_cmpeq_epi8(v, needle));
    }
    sums = _mm256_add_epi64(sums, _mm256_sad_epu8(lanes, zero));
  }
  *done = i;
  alignas(32) int64_t parts[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(parts), sums);
  return parts[0] + parts[1] + parts[2] + parts[3];
}

int64_t CountByteSse2(const unsigned char* p, size_t n, unsigned char byte, size_t* done) {
  const __m128i needle = _mm_set1_epi8(static_cast<char>(byte));
  const __m128i zero = _mm_setzero_si128();
  __m128i sums = zero;
  size_t i = 0;
  while (n - i >= 16) {
    const size_t vectors = std::min<size_t>((n - i) / 16, 255);
    __m128i lanes = zero;
    for (size_t k = 0; k < vectors; ++k, i += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(v, needle));
    }
    sums = _mm_add_epi64(sums, _mm_sad_epu8(lanes, zero));
  }
  *done = i;
  return _mm_cvtsi128_si64(sums) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums));
}

bool HasAvx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}
#endif

}  // namespace

ContentFile::~ContentFile() {
  // close: the descriptor is ours; a failure to close changes nothing that was read.
  if (fd_ >= 0) ::close(fd_);
}

bool ContentFile::OpenAt(int dirfd, const std::string& name, const std::string& path,
                         std::string* err) {
  if (fd_ >= 0) ::close(fd_);  // close: the file opened before, reused for another
  path_ = path;
  remaining_ = 0;
  blocking_ = false;
  // openat: the one descriptor that the status and the bytes are read through. O_NONBLOCK:
  // opening a FIFO must not wait for a writer. O_NOCTTY: a terminal must not become ours.
  do {
    fd_ = ::openat(dirfd, name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  } while (fd_ < 0 && errno == EINTR);
  if (fd_ < 0) {
    error_ = errno;
    *err = FileOpError("open", path, error_);
    return false;
  }
  // fstat: what was opened (only a regular file is read) and how far to read it.
  if (::fstat(fd_, &status_) != 0) {
    error_ = errno;
    *err = FileOpError("stat", path, error_);
    ::close(fd_);  // close: nothing is read through a file without a status
    fd_ = -1;
    return false;
  }
  if (S_ISREG(status_.st_mode)) {
    remaining_ = static_cast<int64_t>(status_.st_size);
    // O_NONBLOCK stays: reads of a regular file on a local file system ignore it, and a
    // file system that honours it is met in Read, when a read reports EAGAIN.
    // posix_fadvise: a large file is read front to back, so the kernel may read ahead more.
    if (remaining_ > kSequentialFrom) ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
  }
  return true;
}

bool ContentFile::Changed() const {
  struct stat now;
  // fstat: the size and time now, against those taken when the file was opened.
  if (fd_ < 0 || ::fstat(fd_, &now) != 0) return false;  // cannot tell
  return now.st_size != status_.st_size || now.st_mtim.tv_sec != status_.st_mtim.tv_sec ||
         now.st_mtim.tv_nsec != status_.st_mtim.tv_nsec;
}

ReadResult ContentFile::Read(unsigned char* buffer, size_t capacity) {
  ReadResult result;
  if (remaining_ <= 0) {  // all of a regular file's size, or not a regular file at all
    result.end = true;
    return result;
  }
  const size_t want = static_cast<uint64_t>(remaining_) < capacity
                          ? static_cast<size_t>(remaining_)
                          : capacity;
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, want);  // read: the bytes themselves
    if (n > 0) {
      result.bytes = static_cast<size_t>(n);
      remaining_ -= n;
      // The whole size read: no further read is needed to find the end.
      result.end = remaining_ == 0;
    } else if (n == 0) {
      remaining_ = 0;
      result.end = true;  // shorter than its status said
    } else if (errno == EINTR) {
      continue;
    } else if ((errno == EAGAIN || errno == EWOULDBLOCK) && !blocking_) {
      // A file system that honours O_NONBLOCK for a regular file has no bytes ready yet.
      // fcntl: ordinary blocking reads from here on (the other status flags are all clear).
      blocking_ = true;
      if (::fcntl(fd_, F_SETFL, 0) == 0) continue;
      result.error = FileOpError("read", path_, EAGAIN);
    } else {
      result.error = FileOpError("read", path_, errno);
    }
    return result;
  }
}

int64_t CountByte(const unsigned char* data, size_t n, unsigned char byte) {
  int64_t count = 0;
  size_t done = 0;
#if defined(__x86_64__)
  static const bool avx2 = HasAvx2();
  count = avx2 ? CountByteAvx2(data, n, byte, &done) : CountByteSse2(data, n, byte, &done);
#endif
  for (size_t i = done; i < n; ++i) count += data[i] == byte;
  return count;
}

}  // namespace vendrel
