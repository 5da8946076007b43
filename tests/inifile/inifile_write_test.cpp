// Writing: document -> text (layout, padding, comments, the quoting of names and values),
// round trips over generated documents and hostile inputs for the reader.
#include "inifile/inifile.h"
#include "inifile/inifile_read.h"
#include "inifile/inifile_write.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "support/fixtures.h"
#include "support/run.h"

namespace {

using inifile::Document;
using inifile::Key;
using inifile::Section;
using inifile::Text;

using testing_support::ShowLineBreaks;

// Sections, names and values, in order; comments left out.
std::string Contents(const Document& doc) {
  // Line breaks in names and values are shown as escapes, so a value such as "x\ny" stays on its
  // own line and cannot pass for a second key. Two documents with the same sections, keys and
  // values in the same order thus give equal strings, and a failed comparison prints both whole.
  std::string out;
  for (const Section& section : doc.sections()) {
    out += "[" + ShowLineBreaks(section.name) + "]\n";
    for (const Key& key : section.keys) {
      // The * tells an auto-numbered key from one that bears such a name itself: "#2*=b" came from
      // a -, "#2=b" from a key written out as #2.
      out += ShowLineBreaks(key.name) + (key.auto_numbered ? "*" : "") + "=" + ShowLineBreaks(key.value) + "\n";
    }
  }
  return out;
}

Document Read(const std::string& text) {
  Document doc;
  std::string err;
  // EXPECT and not ASSERT, since a fatal assertion returns without a value and this function
  // returns a Document. After a failed read the caller goes on with whatever Parse left in doc.
  EXPECT_TRUE(inifile::Parse(text, &doc, &err)) << ShowLineBreaks(text) << ": " << err;
  return doc;
}

TEST(InifileWrite, TemplateLayoutOfTheDefaults) {
  // Vectors of pairs and not maps: the order of sections and keys is part of the layout under
  // test.
  const std::vector<std::pair<const char*, std::vector<std::pair<const char*, const char*>>>>
      kLayout = {
          {"General", {{"logPath", ""}}},
          {"Vendrel",
           {{"tags", ""}, {"publisher", ""}, {"contactPoint", ""}, {"accessLevel", "Confidential"},
            {"rights", "Restricted"}, {"license", ""}, {"batch", ""}, {"theme", ""}}},
          {"Resources",
           {{"author", ""}, {"title", "documentName"}, {"state", "active"}, {"expires", "7:0:0"},
            {"encoding", "UTF-8"}, {"version", ""}}},
          {"Hash", {{"hashAlgorithm", "SHA256"}, {"signKey_File", ""}, {"signKey_Password", ""}}},
          {"Network",
           {{"proxyName", ""}, {"proxyPort", "0"}, {"proxyUser", ""}, {"proxyCredential", ""}}},
      };
  Document doc;
  // The document starts empty, so the calls create sections and keys in table order, and the
  // writer has to keep that order.
  for (const auto& [section, keys] : kLayout) {
    for (const auto& [name, value] : keys) doc.GetSection(section).GetKey(name).value = value;
  }
  EXPECT_EQ(Text(doc), testing_support::kDefaultIniLayout);
}

// A text to read and the exact bytes that writing the resulting document must give.
struct RewriteCase {
  const char* what;
  std::string text;
  std::string written;
};

// The written column shows the layout rules: lines end in CR LF even when the input had LF, a
// section ends with a blank line, and names are padded to the longest written name of their
// section. "rights" has 6 characters, so "k" gets 5 blanks more before its =. Quotes count: three
// double quotes on each side make e`f 9 wide, so the lone "a" is padded by 8.
const RewriteCase kRewriteCases[] = {
    {"empty document", "", ""},
    {"comments move above, trailing ones and blank lines dropped, = aligned",
     "; top\r\n[S] ; hdr\r\n\r\nrights = Open ; note\r\nk=v\r\n\r\n; end\r\n",
     "; top\r\n; hdr\r\n[S]\r\n; note\r\nrights = Open\r\nk      = v\r\n\r\n"},
    {"default keys without a header; comment lines get one blank",
     "#c\n;   d  \na = 1\n[x]\n",
     "# c\n;   d\r\na = 1\r\n\r\n[x]\r\n\r\n"},
    {"comment lines of a CR LF file are written one by one",
     "#c\r\n;   d  \r\na = 1\r\n",
     "# c\r\n; d\r\na = 1\r\n\r\n"},
    {"auto-numbered keys written as -, counted as one character",
     "[s]\n- = a\nlonger = b\n- = c\n",
     "[s]\r\n-      = a\r\nlonger = b\r\n-      = c\r\n\r\n"},
    {"an enclosed - is an auto-number too, written as -",
     "[s]\n`-` = a\n\"\"\"-\"\"\" = b\n",
     "[s]\r\n- = a\r\n- = b\r\n\r\n"},
    {"line breaks inside an enclosed value stay as read",
     "a = \"\"\"x\r\ny\"\"\"\nb = `x\ny`\n",
     "a = \"\"\"x\r\ny\"\"\"\r\nb = \"\"\"x\ny\"\"\"\r\n\r\n"},
    {"references are written as stored; empty sections keep their header",
     "a = %(b)s\nb = x\n[empty]\n[s]\n",
     "a = %(b)s\r\nb = x\r\n\r\n[empty]\r\n\r\n[s]\r\n\r\n"},
    {"enclosed names widen the padding by their quotes",
     "a = 1\n\"x=y\" = 2\n\"\"\"e`f\"\"\" = 3\n",
     "a         = 1\r\n`x=y`     = 2\r\n\"\"\"e`f\"\"\" = 3\r\n\r\n"},
};

TEST(InifileWrite, ReadThenWritten) {
  for (const RewriteCase& c : kRewriteCases) {
    // Both sides go through ShowLineBreaks so that a CR too many or too few can be seen in the
    // failure message.
    EXPECT_EQ(ShowLineBreaks(Text(Read(c.text))), ShowLineBreaks(c.written)) << c.what;
  }
}

struct QuoteCase {
  const char* what;
  std::string text;
  std::string written;
};

// A value as written after "k = ".
const QuoteCase kValueCases[] = {
    // The plain rules, for texts that read back unchanged.
    {"empty", "", ""},
    {"plain", "plain", "plain"},
    {"delimiters inside", "7:0:0 a=b", "7:0:0 a=b"},
    {"a ; in backquotes", "a;b", "`a;b`"},
    {"a # in backquotes", "a#b", "`a#b`"},
    {"a commented text in double quotes, in backquotes", "\"a;b\"", "`\"a;b\"`"},
    {"a blank at the start in double quotes", " pad", "\" pad\""},
    {"a tab at the end in double quotes", "pad\t", "\"pad\t\""},
    {"a no-break space at the start in double quotes", "\xC2\xA0x", "\"\xC2\xA0x\""},
    {"single quotes inside white space in double quotes", " 'x' ", "\" 'x' \""},
    {"a backslash before a blank at the end in double quotes", "a\\ ", "\"a\\ \""},
    {"a LF in three double quotes", "a\nb", "\"\"\"a\nb\"\"\""},
    {"CR LF line breaks in three double quotes", "a\r\nb\r\n", "\"\"\"a\r\nb\r\n\"\"\""},
    {"a backquote in three double quotes", "a`b", "\"\"\"a`b\"\"\""},
    {"a leading backquote in three double quotes", "`x", "\"\"\"`x\"\"\""},
    {"a trailing double quote plain", "x\"", "x\""},
    {"a leading single quote plain", "'x", "'x"},
    {"three double quotes and a backquote without LF, in three double quotes", "a\"\"\"b`c",
     "\"\"\"a\"\"\"b`c\"\"\""},
    // Texts the plain rules would change on reading.
    {"a trailing backslash would continue: backquotes", "C:\\logs\\", "`C:\\logs\\`"},
    {"a lone backslash: backquotes", "\\", "`\\`"},
    {"single quotes would be removed: backquotes", "'x'", "`'x'`"},
    {"double quotes would be removed: backquotes", "\"x\"", "`\"x\"`"},
    {"a leading three double quotes: backquotes", "\"\"\"x", "`\"\"\"x`"},
    {"a blank at the start and a double quote: backquotes", " a\"", "` a\"`"},
    {"three double quotes before a LF: backquotes", "a\"\"\"\nb", "`a\"\"\"\nb`"},
    {"a backquote before a LF: three double quotes", "x`\ny", "\"\"\"x`\ny\"\"\""},
    // No quoting carries it: written by the plain rules.
    {"a backquote and three double quotes before a LF: the plain choice", "a`\"\"\"\nb",
     "\"\"\"a`\"\"\"\nb\"\"\""},
};

// A name as written before " = ".
const QuoteCase kNameCases[] = {
    {"plain", "plain", "plain"},
    {"a blank inside", "a b", "a b"},
    {"single quotes", "'x'", "'x'"},
    {"a = in backquotes", "a=b", "`a=b`"},
    {"a : in backquotes", "a:b", "`a:b`"},
    {"a double quote in backquotes", "a\"b", "`a\"b`"},
    {"a leading double quote in backquotes", "\"x", "`\"x`"},
    {"a backquote in three double quotes", "a`b", "\"\"\"a`b\"\"\""},
    {"a leading backquote in three double quotes", "`x", "\"\"\"`x\"\"\""},
    {"a leading # in backquotes", "#x", "`#x`"},
    {"a leading ; in backquotes", ";x", "`;x`"},
    {"a header shape in backquotes", "[x]", "`[x]`"},
    {"an auto-number shape in backquotes", "#1", "`#1`"},
    {"a backquote and a trailing double quote: neither enclosing carries it, plain does", "a`\"",
     "a`\""},
    {"a comment start, a backquote and a double quote: nothing carries it, the plain choice",
     "#`\"", "`#`\"`"},
    {"a - not auto-numbered: nothing carries it, as - reads as the next auto-number", "-", "-"},
};

TEST(InifileWrite, QuotingOfValuesAndNames) {
  for (const QuoteCase& c : kValueCases) {
    Document doc;
    // The value is put straight into the document, not read from text, so a failure here points at
    // the writer. Nothing is read back either: the last value case has no form that would survive
    // it.
    doc.GetSection("s").GetKey("k").value = c.text;
    EXPECT_EQ(ShowLineBreaks(Text(doc)), ShowLineBreaks("[s]\r\nk = " + c.written + "\r\n\r\n"))
        << "value: " << c.what;
  }
  for (const QuoteCase& c : kNameCases) {
    Document doc;
    // A key made this way is not auto-numbered even when its name is "-" or "#1", which is why #1
    // has to be enclosed.
    doc.GetSection("s").GetKey(c.text).value = "v";
    EXPECT_EQ(ShowLineBreaks(Text(doc)), ShowLineBreaks("[s]\r\n" + c.written + " = v\r\n\r\n"))
        << "name: " << c.what;
  }
}

TEST(InifileWrite, AutoNumbersOutOfOrderAreWrittenByName) {
  // "#1" is taken by a named key, so the first "-" lands on it and the second becomes #2.
  const Document doc = Read("[s]\n`#1` = x\n- = a\n- = b\n");
  // #1 has no *: the key was made under its written name, and the first - only replaced its value
  // x by a.
  EXPECT_EQ(Contents(doc), "[DEFAULT]\n[s]\n#1=a\n#2*=b\n");
  const std::string text = Text(doc);
  // Had #2 been written as -, a would be lost: the first - of the section reads as #1, so b would
  // land on that key.
  EXPECT_EQ(text, "[s]\r\n`#1` = a\r\n`#2` = b\r\n\r\n");
  // Names and values survive the trip, but the * of #2 does not, as the key is now written by
  // name.
  EXPECT_EQ(Contents(Read(text)), "[DEFAULT]\n[s]\n#1=a\n#2=b\n");
}

TEST(InifileWrite, NameLikeAByteOrderMarkOnTheFirstLine) {
  Document doc;
  // Default keys are written first and without a header, so this name stands at the very start of
  // the text, where the reader drops a byte order mark (kSample begins with one). EF BB BF is the
  // mark of UTF-8, FF FE that of little-endian UTF-16.
  doc.DefaultSection().GetKey("\xEF\xBB\xBFname").value = "v";
  doc.DefaultSection().GetKey("\xFF\xFE").value = "w";
  EXPECT_EQ(Contents(Read(Text(doc))), Contents(doc));
}

// --- Round trips over generated documents ---------------------------------------------

// White space as the format knows it, at s[i]: its length, or 0.
std::size_t SpaceLength(const std::string& s, std::size_t i) {
  // Entries are whole UTF-8 sequences of one to three bytes and none is the start of another, so
  // at most one can match at a position. E2 80 8B, the zero width space, is not among them, though
  // Generator uses it as a near miss.
  static const char* const kSpaces[] = {
      "\t", "\n", "\v", "\f", "\r", " ", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",
      "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84",
      "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
      "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
      "\xE3\x80\x80"};
  for (const char* space : kSpaces) {
    // i may equal s.size(), where compare sees an empty rest and the result is 0, but not pass it,
    // where compare throws. So an empty s is a valid argument at 0.
    if (s.compare(i, std::char_traits<char>::length(space), space) == 0) {
      return std::char_traits<char>::length(space);
    }
  }
  return 0;
}

bool SpaceAtEnds(const std::string& s) {
  if (SpaceLength(s, 0) != 0) return true;
  // A space of n bytes has to fill the last n bytes exactly, hence == n and not != 0. For "x a", n
  // = 2 looks at " a" and gets length 1, so the inner blank is not taken for one at the end. Three
  // is the longest entry of kSpaces.
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    if (SpaceLength(s, s.size() - n) == n) return true;
  }
  return false;
}

bool Has(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

// What the format can carry, worked out from its reading rules. A value with a LF can be
// enclosed in backquotes unless one stands before its last LF, and in three double quotes
// unless they stand before its last LF; any other value can be enclosed.
bool CanCarryValue(const std::string& value) {
  // Only what stands before the last LF decides. In a`"""\nb the head holds both quotes, so
  // nothing carries it; in a"""\nb` the backquote comes after the last LF, the head holds only the
  // double quotes, and backquotes carry the value.
  const std::size_t last_lf = value.rfind('\n');
  if (last_lf == std::string::npos) return true;
  const std::string head = value.substr(0, last_lf);
  return !Has(head, "`") || !Has(head, "\"\"\"");
}

// Names are trimmed and single-line, and "-" always reads as an auto-number; backquotes carry
// one without a backquote, three double quotes one that holds none of them and does not end
// in a double quote, and plain one that starts like no comment, header or quote and holds no
// delimiter.
bool CanCarryName(const std::string& name) {
  if (name.empty() || name == "-" || Has(name, "\n") || SpaceAtEnds(name)) return false;
  if (!Has(name, "`")) return true;
  // One search checks both conditions: with three double quotes appended, the first match lies at
  // name.size() only if there is none inside and the name does not end in a double quote. For a`"
  // the match is at 2 and the size is 3, so this form is out.
  if ((name + "\"\"\"").find("\"\"\"") == name.size()) return true;
  // What is left can only be written plain: a`" passes, while #`" starts like a comment and is
  // refused.
  return std::string("#;[\"`").find(name[0]) == std::string::npos &&
         name.find_first_of("=:") == std::string::npos;
}

// Draws random documents for the round trip. The same seed gives the same sequence of draws, so a
// document that fails comes up again on the next run. Text builds the strings, and Make keeps
// those that CanCarryName and CanCarryValue accept.
class Generator {
 public:
  explicit Generator(std::uint32_t seed) : random_(seed) {}

  // Gives 0 to n - 1; n must not be 0, as the remainder would be undefined.
  std::size_t Below(std::size_t n) { return random_() % n; }

  // Inside the class this name hides inifile::Text. The pieces are mostly ones that mean something
  // to the format, such as quotes, delimiters, comment signs, line breaks and white space, so that
  // short texts already meet the hard cases. The result may be empty.
  std::string Text(std::size_t max_pieces) {
    static const char* const kPieces[] = {
        "a", "b", "xyz", "0", " ", "\t", "\\", "'", "\"", "\"\"\"", "`", "#", ";", "=", ":",
        "[", "]", "-", "%(a)s", "\n", "\r\n", "\r", "\xC2\xA0", "\xE3\x80\x80",
        "\xE2\x80\xA8", "\xC2\x85", "\xEF\xBB\xBF", "\xFF\xFE", "\xE2\x80\x8B"};
    static const char* const kStarts[] = {"'", "\"", "\"\"\"", "`", "#", ";", "[", " ", "-"};
    static const char* const kEnds[] = {"'", "\"", "\\", " ", "\"\"\"", "`", ""};
    std::string out;
    const std::size_t pieces = Below(max_pieces + 1);
    for (std::size_t i = 0; i < pieces; ++i) out += kPieces[Below(std::size(kPieces))];
    if (Below(3) == 0) {  // the shapes that plain writing gets wrong
      out = kStarts[Below(std::size(kStarts))] + out + kEnds[Below(std::size(kEnds))];
    }
    return out;
  }

  // Texts that the format cannot carry are appended to *uncarried, which is not cleared and so
  // gathers them over many calls. The document returned holds none of them as a name or value.
  Document Make(std::vector<std::string>* uncarried) {
    Document doc;
    const std::size_t sections = Below(4);
    // Round 0 is the default section, so there are one to four rounds, with up to three named
    // sections.
    for (std::size_t s = 0; s <= sections; ++s) {
      std::string section_name;
      if (s > 0) {
        // Section names are not held to CanCarryName: only empty ones and those with a LF are
        // drawn again, and the writer has to cope with the rest, such as names with ] or blanks at
        // the ends.
        do {
          section_name = Text(3);
        } while (section_name.empty() || Has(section_name, "\n"));
      }
      Section& section = s == 0 ? doc.DefaultSection() : doc.GetSection(section_name);
      const std::size_t keys = Below(6);
      for (std::size_t k = 0; k < keys; ++k) {
        std::string name = Text(4);
        if (!CanCarryName(name)) {
          uncarried->push_back(name);
          continue;
        }
        std::string value = Text(6);
        // The key stays, with an empty value; a bad name above drops the key altogether.
        if (!CanCarryValue(value)) {
          uncarried->push_back(value);
          value.clear();
        }
        section.GetKey(name).value = value;
      }
    }
    return doc;
  }

 private:
  std::mt19937 random_;
};

TEST(InifileRoundTrip, GeneratedDocumentsReadBackAsWritten) {
  Generator generator(20240611);
  std::vector<std::string> uncarried;
  for (int i = 0; i < 5000; ++i) {
    const Document doc = generator.Make(&uncarried);
    const std::string text = Text(doc);
    Document back;
    std::string err;
    ASSERT_TRUE(inifile::Parse(text, &back, &err)) << err << "\n" << ShowLineBreaks(text);
    ASSERT_EQ(Contents(back), Contents(doc)) << ShowLineBreaks(text);
    // Writing what was read must give the same bytes, which also covers layout and choice of
    // quotes, neither of which Contents shows.
    ASSERT_EQ(Text(back), text);
  }
  // Texts that cannot be carried are still written without harm.
  ASSERT_FALSE(uncarried.empty());
  for (const std::string& text : uncarried) {
    Document doc;
    doc.DefaultSection().GetKey(text.empty() ? "k" : text).value = text;
    Document back;
    std::string err;
    // The result is ignored on purpose, since such a text may read back changed or be refused;
    // this only has to return.
    inifile::Parse(Text(doc), &back, &err);
  }
}

// --- Hostile inputs ---------------------------------------------------------------------

const std::string kSample =
    "\xEF\xBB\xBF; sample\r\n"
    "top = %(name)s\r\n"
    "[General]\r\n"
    "logPath = C:\\logs\\\r\n"
    "  more\\\r\n"
    "\r\n"
    "[Vendrel] ; publisher data\r\n"
    "\"a=b\" : 'quoted'\r\n"
    "`c` = \"\"\"multi\r\n"
    "line ; not a comment\r\n"
    "end\"\"\" ; after\r\n"
    "name = %(top)s ; inline\r\n"
    "- = one\r\n"
    "- = `two;2`\r\n"
    "\"\"\"e`f\"\"\" = `x\n"
    "y`\r\n"
    "[Resources]\r\n"
    "expires = 7:0:0 # years\r\n";

// One name or value that cannot be carried skips the check for the whole document. The ASSERTs
// leave only this function, so ReadAndTake goes on to take the values after a failure.
void CheckRoundTrip(const Document& doc) {
  for (const Section& section : doc.sections()) {
    for (const Key& key : section.keys) {
      if (!CanCarryName(key.name) || !CanCarryValue(key.value)) return;
    }
  }
  Document back;
  std::string err;
  ASSERT_TRUE(inifile::Parse(Text(doc), &back, &err)) << err;
  ASSERT_EQ(Contents(back), Contents(doc));
}

void ReadAndTake(const std::string& text) {
  Document doc;
  std::string err;
  if (!inifile::Parse(text, &doc, &err)) {
    // Refusing a damaged text is fine, but not without a message.
    EXPECT_FALSE(err.empty());
    return;
  }
  CheckRoundTrip(doc);
  for (std::size_t s = 0; s < doc.sections().size(); ++s) {
    Section& section = doc.GetSection(doc.sections()[s].name);
    // The values are dropped; the calls only have to end. In kSample top is %(name)s and name is
    // %(top)s, so the references form a circle.
    for (Key& key : section.keys) doc.TakeValue(section, key, "d");
  }
}

TEST(InifileHostile, EveryTruncationAndCorruption) {
  Document full;
  std::string err;
  ASSERT_TRUE(inifile::Parse(kSample, &full, &err)) << err;
  // The undamaged sample has to read as meant, or the variants below would test little. A
  // backslash at a line's end joins the next line without its leading blanks, so "C:\logs\" and "
  // more\" give C:\logsmore.
  EXPECT_EQ(Contents(full),
            "[DEFAULT]\ntop=%(name)s\n"
            "[General]\nlogPath=C:\\logsmore\n"
            "[Vendrel]\na=b=quoted\nc=multi\\r\\nline ; not a comment\\r\\nend\nname=%(top)s\n"
            "#1*=one\n#2*=two;2\ne`f=x\\ny\n"
            "[Resources]\nexpires=7:0:0\n");
  // The bounds take in both the empty text and the whole sample.
  for (std::size_t n = 0; n <= kSample.size(); ++n) {
    SCOPED_TRACE(n);
    ReadAndTake(kSample.substr(0, n));
  }
  for (std::size_t i = 0; i < kSample.size(); ++i) {
    // The length 10 is given because the last character is a NUL, at which a plain literal would
    // end.
    for (const char c : std::string("\"`\\\n[]=;#\0", 10)) {
      SCOPED_TRACE(i);
      // A fresh copy each time, so that no more than one byte differs from the sample.
      std::string corrupted = kSample;
      corrupted[i] = c;
      ReadAndTake(corrupted);
    }
  }
}

TEST(InifileHostile, LongAndRepetitiveTexts) {
  const std::string long_value(1 << 20, 'v');
  const std::string texts[] = {
      "k = " + long_value,
      "k = \"\"\"" + std::string(1 << 16, '\n'),
      std::string(1 << 16, '['),
      "k = " + std::string(1 << 18, '%') + "(",
      "k = " + [] {
        // No ")s" ever comes, so a reader that searched from each "%(" to the end of these 350000
        // bytes would need quadratic time.
        std::string s;
        for (int i = 0; i < 50000; ++i) s += "%(%(a)x";
        return s;
      }(),
      [] {
        std::string s;
        // The keys become #1 to #300, and #1 refers to itself twice. Followed without a limit, the
        // references would double with each level: 1024 after ten.
        for (int i = 0; i < 300; ++i) s += "- = %(#1)s%(#1)s\n";
        return s;
      }(),
  };
  for (const std::string& text : texts) ReadAndTake(text);
  // Expanded, j would have 2 * 1048576 = 2097152 bytes. The value then comes back as stored,
  // neither cut nor partly expanded.
  Document doc = Read("k = " + long_value + "\nj = %(k)s%(k)s\n");
  Section& s = doc.DefaultSection();
  EXPECT_EQ(doc.TakeValue(s, s.GetKey("j"), ""), "%(k)s%(k)s");  // would pass 1 MiB
  // k has exactly 1048576 bytes and is still given in full. Comparing sizes keeps a megabyte out
  // of the failure message.
  EXPECT_EQ(doc.TakeValue(s, s.GetKey("k"), "").size(), long_value.size());
}

}  // namespace
