/*
 * Makes random identifiers as 36-character text, cutting 16 bytes for each from one process-wide
 * pool that is refilled from a replaceable source. The pool's mutex covers both refill and copy,
 * so concurrent callers get different slices; formatting works on a local copy outside the lock.
 */
#include "vendrel/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "vendrel/logging.h"

namespace vendrel {
namespace {

// Random bytes are drawn this many at a time: 256 identifiers per system call.
constexpr size_t kPoolSize = 4096;
constexpr size_t kUidBytes = 16;

bool SystemSource(unsigned char* out, size_t n, std::string* err) {
  while (n > 0) {
    // May deliver fewer bytes than asked, hence the loop until n reaches 0.
    ssize_t got = ::getrandom(out, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      *err = std::string("getrandom: ") + std::strerror(errno);
      return false;
    }
    out += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

struct Pool {
  std::mutex mu;
  RandomSource source = SystemSource;
  unsigned char bytes[kPoolSize];
  size_t next = kPoolSize;  // kPoolSize: empty
};

Pool& ThePool() {
  static Pool pool;
  return pool;
}

}  // namespace

void SetRandomSource(RandomSource source) {
  Pool& pool = ThePool();
  std::lock_guard<std::mutex> lock(pool.mu);
  pool.source = source ? source : SystemSource;
  pool.next = kPoolSize;  // bytes of the old source are not handed out
}

std::string NewUid() {
  std::string text;
  std::string err;
  if (!TryNewUid(&text, &err)) Panic(err);
  return text;
}

bool TryNewUid(std::string* out, std::string* err) {
  unsigned char b[kUidBytes];
  {
    Pool& pool = ThePool();
    std::lock_guard<std::mutex> lock(pool.mu);
    // At next = 4080 the last 16 bytes still fit; at 4096 the sum is 4112 and forces a refill. A
    // failed refill leaves next unchanged, so the following call asks the source again.
    if (pool.next + kUidBytes > kPoolSize) {
      if (!pool.source(pool.bytes, kPoolSize, err)) return false;
      pool.next = 0;
    }
    std::memcpy(b, pool.bytes + pool.next, kUidBytes);
    pool.next += kUidBytes;
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant

  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (size_t i = 0; i < kUidBytes; ++i) {
    // Hyphens before these bytes group the 32 digits as 8-4-4-4-12, which makes the 36 characters
    // reserved.
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kHex[b[i] >> 4]);
    text.push_back(kHex[b[i] & 0x0f]);
  }
  *out = std::move(text);
  return true;
}

}  // namespace vendrel
