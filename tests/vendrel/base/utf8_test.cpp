// The UTF-8 decoder on each kind of well-formed and ill-formed front, every sequence of up
// to four bytes counted against Unicode's numbers, and the encoder at its boundaries.
#include "vendrel/base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace vendrel {
namespace {

constexpr char32_t kUntouched = 0xDEADBEEF;

TEST(DecodeUtf8Test, FrontSequences) {
  const struct {
    std::string bytes;
    size_t len;
    char32_t cp;  // kUntouched where the length is 0
  } cases[] = {
      {"", 0, kUntouched},
      {std::string(1, '\0'), 1, 0},
      {"A", 1, 'A'},
      {"\x7f", 1, 0x7F},
      {"ab", 1, 'a'},  // only the front
      {"\xc2\x80", 2, 0x80},
      {"\xc3\xa9!", 2, 0xE9},
      {"\xdf\xbf", 2, 0x7FF},
      {"\xe0\xa0\x80", 3, 0x800},
      {"\xe2\x82\xac", 3, 0x20AC},
      {"\xed\x9f\xbf", 3, 0xD7FF},
      {"\xee\x80\x80", 3, 0xE000},
      {"\xef\xbf\xbf", 3, 0xFFFF},
      {"\xf0\x90\x80\x80", 4, 0x10000},
      {"\xf0\x9f\x98\x80", 4, 0x1F600},
      {"\xf4\x8f\xbf\xbf", 4, 0x10FFFF},
      // Continuation bytes and bytes that never start a sequence.
      {"\x80", 0, kUntouched},
      {"\xbf\x41", 0, kUntouched},
      {"\xff", 0, kUntouched},
      {"\xf5\x80\x80\x80", 0, kUntouched},
      {"\xf8\x88\x80\x80\x80", 0, kUntouched},
      // Overlong forms.
      {"\xc0\x80", 0, kUntouched},
      {"\xc1\xbf", 0, kUntouched},
      {"\xe0\x80\x80", 0, kUntouched},
      {"\xe0\x9f\xbf", 0, kUntouched},
      {"\xf0\x80\x80\x80", 0, kUntouched},
      {"\xf0\x8f\xbf\xbf", 0, kUntouched},
      // Surrogates and code points past U+10FFFF.
      {"\xed\xa0\x80", 0, kUntouched},
      {"\xed\xbf\xbf", 0, kUntouched},
      {"\xf4\x90\x80\x80", 0, kUntouched},
      // Cut short by the end.
      {"\xc3", 0, kUntouched},
      {"\xe2\x82", 0, kUntouched},
      {"\xf0\x9f\x98", 0, kUntouched},
      // Cut short by a byte that does not continue it, in each place.
      {"\xc3\x41", 0, kUntouched},
      {"\xc3\xc3\xa9", 0, kUntouched},
      {"\xe2\x41\xac", 0, kUntouched},
      {"\xe2\x82\x41", 0, kUntouched},
      {"\xf0\x9f\x41\x80", 0, kUntouched},
      {"\xf0\x9f\x98\xf0", 0, kUntouched},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    char32_t cp = kUntouched;
    EXPECT_EQ(DecodeUtf8(c.bytes, &cp), c.len) << "row " << i;
    EXPECT_EQ(cp, c.cp) << "row " << i;
    EXPECT_EQ(DecodeUtf8(c.bytes), c.len) << "row " << i << " without a code point";
  }
}

// Every lead byte beyond ASCII with every second byte, and for longer sequences every
// continuation byte after those: exactly the well-formed sequences are taken (Unicode counts
// 1,920 of two bytes, 61,440 of three and 1,048,576 of four), each one the encoding of the
// code point it gives. (Other bytes after the second are in the table above.)
TEST(DecodeUtf8Test, AcceptsExactlyTheWellFormedSequences) {
  size_t taken[5] = {};
  char bytes[4];
  std::string again;
  const auto check = [&](size_t n) {
    char32_t cp = kUntouched;
    const size_t len = DecodeUtf8(std::string_view(bytes, n), &cp);
    if (len == 0) return;
    if (len != n) {
      ADD_FAILURE() << "took " << len << " of " << n << " bytes";
      return;
    }
    ++taken[len];
    again.clear();
    AppendUtf8(cp, &again);
    if (again != std::string_view(bytes, n)) {
      ADD_FAILURE() << std::hex << "U+" << static_cast<uint32_t>(cp) << " from a sequence of "
                    << n << " that is not its encoding";
    }
  };
  for (int b0 = 0x80; b0 < 0x100; ++b0) {
    bytes[0] = static_cast<char>(b0);
    const size_t n = b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
    for (int b1 = 0; b1 < 0x100; ++b1) {
      bytes[1] = static_cast<char>(b1);
      if (n == 2) {
        check(2);
        continue;
      }
      for (int b2 = 0x80; b2 < 0xC0; ++b2) {
        bytes[2] = static_cast<char>(b2);
        if (n == 3) {
          check(3);
          continue;
        }
        for (int b3 = 0x80; b3 < 0xC0; ++b3) {
          bytes[3] = static_cast<char>(b3);
          check(4);
        }
      }
    }
  }
  EXPECT_EQ(taken[2], 1920u);
  EXPECT_EQ(taken[3], 61440u);
  EXPECT_EQ(taken[4], 1048576u);
}

TEST(AppendUtf8Test, BoundariesAndValuesWithoutAnEncoding) {
  const struct {
    char32_t cp;
    std::string bytes;
  } cases[] = {
      {0, std::string(1, '\0')},
      {0x7F, "\x7f"},
      {0x80, "\xc2\x80"},
      {0x7FF, "\xdf\xbf"},
      {0x800, "\xe0\xa0\x80"},
      {0xD7FF, "\xed\x9f\xbf"},
      {0xD800, "\xef\xbf\xbd"},  // surrogates have no encoding: U+FFFD
      {0xDFFF, "\xef\xbf\xbd"},
      {0xE000, "\xee\x80\x80"},
      {0xFFFF, "\xef\xbf\xbf"},
      {0x10000, "\xf0\x90\x80\x80"},
      {0x10FFFF, "\xf4\x8f\xbf\xbf"},
      {0x110000, "\xef\xbf\xbd"},  // past the last code point: U+FFFD
      {0xFFFFFFFF, "\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    std::string out = "x";
    AppendUtf8(c.cp, &out);
    EXPECT_EQ(out, "x" + c.bytes) << std::hex << static_cast<uint32_t>(c.cp);
  }
}

}  // namespace
}  // namespace vendrel
