/*
 * Builds the lookup tables the scanners use for tails under sixteen bytes, or throughout without
 * SSE2.
 */
#include "vendrel/formats/json_scan.h"

namespace vendrel {
namespace {

constexpr std::array<bool, 256> MakeWriteSafe() {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = false;
  return t;
}

constexpr std::array<bool, 256> MakeReadPlain() {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = t['\\'] = false;
  return t;
}

}  // namespace

// constinit forces compile-time initialization, so static initializers elsewhere can already read
// the tables.
constinit const std::array<bool, 256> kJsonWriteSafe = MakeWriteSafe();
constinit const std::array<bool, 256> kJsonReadPlain = MakeReadPlain();

}  // namespace vendrel
