#include "vendrel/formats/list_digest.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "vendrel/base/failure_text.h"
#include "vendrel/base/textfile.h"

namespace vendrel {
namespace {

// Longer than any key the digest looks for.
constexpr size_t kKeyKept = 16;
constexpr size_t kReadBytes = size_t{1} << 20;

}  // namespace

void ResourceListDigest::Feed(std::string_view piece) {
  const auto* b = reinterpret_cast<const unsigned char*>(piece.data());
  const size_t n = piece.size();
  size_t from = 0;  // the start of the bytes of this piece that go to the digest
  for (size_t i = 0; i < n; ++i) {
    const char c = static_cast<char>(b[i]);
    if (in_string_) {
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        in_string_ = false;
        reading_key_ = false;
      }
      if (reading_key_ && in_string_) {
        if (key_.size() < kKeyKept) {
          key_.push_back(c);
        } else {
          key_long_ = true;
        }
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string_ = true;
        if (depth_ == 1 && expect_key_) {
          expect_key_ = false;
          reading_key_ = true;
          key_.clear();
          key_long_ = false;
        }
        expect_value_ = false;
        break;
      case ':':
        if (depth_ == 1) {
          expect_value_ = true;
          value_is_list_ = KeyIsResources();
        }
        break;
      case ',':
        if (depth_ == 1) expect_key_ = true;
        break;
      case '{':
      case '[':
        if (depth_ == 1 && expect_value_ && value_is_list_ && c == '[') {
          // A later member of the same name is the one that counts.
          sha_.Restart();
          hashing_ = true;
          from = i;
        }
        expect_value_ = false;
        ++depth_;
        if (depth_ == 1) expect_key_ = c == '{';
        break;
      case '}':
      case ']':
        --depth_;
        if (hashing_ && depth_ == 1) {
          sha_.Update(b + from, i + 1 - from);
          hashing_ = false;
        }
        break;
      case ' ':
      case '\n':
      case '\r':
      case '\t':
        break;
      default:  // the first byte of a number, true, false or null
        expect_value_ = false;
        break;
    }
  }
  if (hashing_) sha_.Update(b + from, n - from);
}

std::string ResourceListDigest::HexDigest() {
  // Restarted at each list, so a text that never held one has had nothing added.
  return sha_.HexDigest();
}

bool FileResourceListDigest(const std::string& path, std::string* hex, std::string* err) {
  struct stat st;
  const int fd = OpenRegularFile(path, &st, err);
  if (fd < 0) return false;
  ResourceListDigest digest;
  std::vector<char> buffer(kReadBytes);
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      *err = FileOpError("read", path, errno);
      ::close(fd);
      return false;
    }
    if (got == 0) break;
    digest.Feed(std::string_view(buffer.data(), static_cast<size_t>(got)));
  }
  ::close(fd);
  *hex = digest.HexDigest();
  return true;
}

}  // namespace vendrel
