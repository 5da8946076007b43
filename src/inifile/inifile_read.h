// Reading the INI configuration file's text into a document (the file itself is read by the
// caller). Below that, the text rules the writer shares with the
// reader: white space, trimming, comment starts, byte-order marks and the enclosing quotes.
// Thread-safety: the functions keep no state; calls on different documents may run at once.
// Ownership: the caller owns the document read into; trimmed texts are views into the text
// passed in.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "inifile/inifile.h"

namespace inifile {

// Reads the text of a file into `doc`. On failure returns false with `err` set to one of the
// format's error texts, and `doc` is left as it was.
bool Parse(std::string_view text, Document* doc, std::string* err);

// --- Text rules shared with the writer ---------------------------------------------------

// The quotes that enclose a name or a value.
inline constexpr std::string_view kTripleQuote = "\"\"\"";
inline constexpr std::string_view kBackquote = "`";

// White space is the ASCII set (tab, LF, VT, FF, CR, blank) and the Unicode white space
// characters as UTF-8 sequences; trimming takes it off one or both ends.
std::string_view TrimLeft(std::string_view s);
std::string_view TrimRight(std::string_view s);
std::string_view Trim(std::string_view s);
// Whether `s` starts or ends with white space.
bool HasSpaceAtEnds(std::string_view s);

// Whether a line (after its leading white space) starting with `c` is a comment.
bool IsCommentStart(char c);

// The name of a section's auto-numbered key `number`: "#1", "#2", ...
std::string AutoNumberName(int number);

// The length of the byte-order mark that starts `s` (EF BB BF, FE FF or FF FE), or 0.
std::size_t MarkLength(std::string_view s);

}  // namespace inifile
