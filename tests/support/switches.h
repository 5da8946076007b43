// The fast paths forced on (or some of them off) for the scope of a test, whatever VENDREL_SLOW
// says, so that a test of a fast path holds in the suite's run with every fast path off.
#pragma once

#include <cstdint>

#include "vendrel/base/fast_paths.h"

namespace testing_support {

class FastPathsForced {
 public:
  // `slow`: the paths off (vendrel::SlowBit), every other one on.
  explicit FastPathsForced(uint32_t slow = 0) : before_(vendrel::SetSlowPaths(slow)) {}
  ~FastPathsForced() { vendrel::SetSlowPaths(before_); }
  FastPathsForced(const FastPathsForced&) = delete;
  FastPathsForced& operator=(const FastPathsForced&) = delete;

 private:
  const uint32_t before_;
};

}  // namespace testing_support
