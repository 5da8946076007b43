#include "vendrel/formats/batch.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "vendrel/base/ascii.h"
#include "vendrel/base/fatal.h"
#include "vendrel/base/logging.h"
#include "vendrel/base/textfile.h"

namespace vendrel {
namespace {

// The most of a batch file's first line that is read: the bound of reference expansion.
constexpr size_t kBatchLineLimit = size_t{1} << 20;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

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
  const TextFile file = ReadTextFile(path, {kBatchLineLimit, /*first_line=*/true});
  if (file.outcome == TextFile::kNotOpened) {
    // A node refused before it is opened is reported as the open it was not given.
    FatalLog("failed to open file: " + std::string(file.open_error == 0 ? "open " : "") +
             file.err);
  }
  // A read that fails ends the line where it stands.
  *batch = parseNumber(file.text);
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
