#include "support/fixtures.h"

#include <cstdlib>
#include <ctime>

namespace testing_support {

std::string ShowLineBreaks(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  return out;
}

ScopedTz::ScopedTz(const char* tz) {
  if (const char* old = std::getenv("TZ")) old_ = old, had_ = true;
  ::setenv("TZ", tz, 1);
  ::tzset();
}

ScopedTz::~ScopedTz() {
  if (had_) {
    ::setenv("TZ", old_.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

}  // namespace testing_support
