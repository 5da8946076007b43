#include "vendrel/base/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <atomic>
#include <cstdint>

#include "vendrel/base/fatal.h"

namespace vendrel {
namespace {

// Random bytes are drawn this many at a time: 256 identifiers per system call.
constexpr size_t kPoolSize = 4096;
constexpr size_t kUidBytes = 16;

bool SystemSource(unsigned char* out, size_t n, std::string* err) {
  while (n > 0) {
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

// The source in force and its generation, which SetRandomSource advances so that every
// thread drops the bytes it drew from an earlier source.
std::atomic<RandomSource> g_source{SystemSource};
std::atomic<uint64_t> g_generation{0};

// Each thread draws its own batch: workers that build resources side by side never wait for
// each other here.
struct Pool {
  unsigned char bytes[kPoolSize];
  size_t next = kPoolSize;  // kPoolSize: empty
  uint64_t generation = 0;
};

Pool& ThreadPool() {
  thread_local Pool pool;
  return pool;
}

}  // namespace

void SetRandomSource(RandomSource source) {
  g_source.store(source ? source : SystemSource);
  g_generation.fetch_add(1);  // bytes of the old source are not handed out
}

std::string NewUid() {
  std::string text;
  std::string err;
  if (!TryNewUid(&text, &err)) Panic(err);
  return text;
}

bool TryNewUid(std::string* out, std::string* err) {
  unsigned char b[kUidBytes];
  Pool& pool = ThreadPool();
  const uint64_t generation = g_generation.load();
  if (pool.generation != generation || pool.next + kUidBytes > kPoolSize) {
    if (!g_source.load()(pool.bytes, kPoolSize, err)) return false;
    pool.next = 0;
    pool.generation = generation;
  }
  std::memcpy(b, pool.bytes + pool.next, kUidBytes);
  pool.next += kUidBytes;
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant

  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (size_t i = 0; i < kUidBytes; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kHex[b[i] >> 4]);
    text.push_back(kHex[b[i] & 0x0f]);
  }
  *out = std::move(text);
  return true;
}

}  // namespace vendrel
