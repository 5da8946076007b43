#include "vendrel/batch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "vendrel/ascii.h"
#include "vendrel/logging.h"

namespace vendrel {
namespace {

// The most of a batch file's first line that is read: the bound of reference expansion.
constexpr size_t kBatchLineLimit = size_t{1} << 20;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The bytes of the open file `fd` up to its first line feed (or its end), at most
// kBatchLineLimit of them, read through one fixed buffer. A failing read, or one that would
// wait, ends the line where it stands.
std::string ReadFirstLine(int fd) {
  std::string line;
  char buffer[64 * 1024];
  while (line.size() < kBatchLineLimit) {
    const size_t room = std::min(sizeof buffer, kBatchLineLimit - line.size());
    const ssize_t n = ::read(fd, buffer, room);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return line;
    const void* lf = std::memchr(buffer, '\n', static_cast<size_t>(n));
    if (lf != nullptr) {
      line.append(buffer, static_cast<const char*>(lf) - buffer);
      return line;
    }
    line.append(buffer, static_cast<size_t>(n));
  }
  return line;
}

}  // namespace

void ResolveBatch(const std::string& setting, double* batch) {
  if (setting.front() != '@') {
    *batch = parseNumber(setting);
    return;
  }
  const std::string path = setting.substr(1);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
    WriteLog("Batch file '" + setting + "' does not exist");
    return;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) FatalLog("failed to open file: " + FileOpError("open", path, errno));
  const std::string line = ReadFirstLine(fd);
  ::close(fd);
  *batch = parseNumber(line);
}

double parseNumber(std::string_view text) {
  size_t i = 0;
  bool negative = false;
  bool signed_text = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    signed_text = true;
    ++i;
  }
  const std::string_view rest = text.substr(i);
  if (EqualsIgnoringAsciiCase(rest, "inf") || EqualsIgnoringAsciiCase(rest, "infinity")) {
    const double inf = std::numeric_limits<double>::infinity();
    return negative ? -inf : inf;
  }
  if (!signed_text && EqualsIgnoringAsciiCase(rest, "nan")) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  // Decimal notation only; everything strtod would take beyond it (hexadecimal, "nan(...)",
  // leading blanks) is refused here first.
  size_t digits = 0;
  while (i < text.size() && IsDigit(text[i])) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && IsDigit(text[i])) ++i, ++digits;
  }
  if (digits == 0) return 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    size_t exponent_digits = 0;
    while (i < text.size() && IsDigit(text[i])) ++i, ++exponent_digits;
    if (exponent_digits == 0) return 0;
  }
  if (i != text.size()) return 0;
  // The text is well formed, so strtod reads all of it; beyond the range it gives
  // HUGE_VAL, an infinity of the number's sign, and below it zero or a subnormal.
  const std::string copy(text);
  return std::strtod(copy.c_str(), nullptr);
}

double advanceBatch(double batch, double increment) {
  const double sum = batch + increment;
  const double steps = std::round(sum / increment);  // halves away from zero
  return steps * increment;
}

}  // namespace vendrel
