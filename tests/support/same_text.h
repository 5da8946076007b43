// Comparison of texts that may be megabytes long, for EXPECT_TRUE / ASSERT_TRUE: on a
// difference it reports both lengths, the first offset where they differ and a short
// excerpt of each side around it, escaped, in place of a line diff of the whole texts
// (which for texts of megabytes takes gigabytes).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace testing_support {

// Success when `a` and `b` are the same bytes. Used as EXPECT_TRUE(SameText(got, want)).
::testing::AssertionResult SameText(std::string_view a, std::string_view b);

// `text` with control bytes, bytes above 127, backslashes and quotes escaped (\n, \t, \xHH,
// \\, \"), for reports.
std::string Escaped(std::string_view text);

}  // namespace testing_support
