#include "vendrel/base/work_files.h"

#include <climits>
#include <cstdint>
#include <cstring>

namespace vendrel {
namespace {

constexpr std::string_view kWorkTag = ".vendrel-";
constexpr size_t kRandomLength = 6;  // mkostemp's XXXXXX
// A temporary file's name beyond its stem: "." before it, the tag and the random part after.
constexpr size_t kTemporaryExtra = 1 + kWorkTag.size() + kRandomLength;
// A shortened stem: its prefix, "~" and 16 hexadecimal digits.
constexpr size_t kShortPrefix = NAME_MAX - kTemporaryExtra - 1 - 16;

bool IsAlphanumeric(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// 64-bit FNV-1a: a stable hash, so every run shortens a name the same way.
uint64_t NameHash(std::string_view text) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

}  // namespace

std::string WorkFileName(std::string_view base, std::string_view suffix) {
  std::string stem(base);
  if (base.size() + kTemporaryExtra > NAME_MAX) {
    size_t keep = kShortPrefix;
    // Not inside a UTF-8 sequence: back off over continuation bytes to a lead byte.
    while (keep > 0 && (static_cast<unsigned char>(base[keep]) & 0xC0) == 0x80) --keep;
    static const char kHex[] = "0123456789abcdef";
    uint64_t h = NameHash(base);
    stem.assign(base.substr(0, keep));
    stem.push_back('~');
    for (int shift = 60; shift >= 0; shift -= 4) stem.push_back(kHex[(h >> shift) & 0xF]);
  }
  std::string name = ".";
  name += stem;
  name += kWorkTag;
  name += suffix;
  return name;
}

bool IsOwnWorkFile(std::string_view name) {
  if (name.size() < 2 || name[0] != '.') return false;
  const std::string_view inner = name.substr(1);
  for (const std::string_view kind :
       {std::string_view("lock"), std::string_view("state"), std::string_view("prune")}) {
    if (inner.size() > kWorkTag.size() + kind.size() &&
        inner.substr(inner.size() - kind.size() - kWorkTag.size(), kWorkTag.size()) ==
            kWorkTag &&
        inner.substr(inner.size() - kind.size()) == kind) {
      return true;
    }
  }
  if (inner.size() <= kWorkTag.size() + kRandomLength) return false;
  const size_t random_at = inner.size() - kRandomLength;
  if (inner.substr(random_at - kWorkTag.size(), kWorkTag.size()) != kWorkTag) return false;
  for (size_t i = random_at; i < inner.size(); ++i) {
    if (!IsAlphanumeric(inner[i])) return false;
  }
  return true;
}

bool IsTemporaryFileOf(std::string_view name, std::string_view base) {
  const std::string prefix = WorkFileName(base, "");
  if (name.size() != prefix.size() + kRandomLength || name.substr(0, prefix.size()) != prefix) {
    return false;
  }
  for (size_t i = prefix.size(); i < name.size(); ++i) {
    if (!IsAlphanumeric(name[i])) return false;
  }
  return true;
}

std::string CannotCreateIn(std::string_view dir, int error_number) {
  std::string text = "cannot create files in '";
  text += dir;
  text += "': ";
  text += std::strerror(error_number);
  return text;
}

}  // namespace vendrel
