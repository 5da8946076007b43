// Reading: file text -> document (sections, keys, values, comments), every error text,
// reference replacement when a value is taken, and reading from a path.
#include "inifile/inifile.h"
#include "inifile/inifile_read.h"

#include <gtest/gtest.h>

#include <string>

#include "support/run.h"
#include "support/fixtures.h"

namespace {

using inifile::Document;
using inifile::Key;
using inifile::Section;

using testing_support::ShowLineBreaks;

// One line per section and key: "[name] {comment}", "name=value {comment}"; "*" marks an
// auto-numbered key. Line breaks inside texts are shown as \r and \n.
std::string Dump(const Document& doc) {
  // Sections and keys come out in document order, so a comparison of two dumps also checks
  // placement. An empty comment prints no braces, which makes it look the same as no comment.
  std::string out;
  for (const Section& section : doc.sections()) {
    out += "[" + ShowLineBreaks(section.name) + "]";
    if (!section.comment.empty()) out += " {" + ShowLineBreaks(section.comment) + "}";
    out += "\n";
    for (const Key& key : section.keys) {
      out += ShowLineBreaks(key.name) + (key.auto_numbered ? "*" : "") + "=" + ShowLineBreaks(key.value);
      if (!key.comment.empty()) out += " {" + ShowLineBreaks(key.comment) + "}";
      out += "\n";
    }
  }
  return out;
}

// One input and the full Dump expected from it; what labels the case in failure messages.
struct ReadCase {
  const char* what;
  std::string text;
  std::string dump;
};

// Two results need tracing. In the auto-number case the second [s] restarts the count, so d
// becomes #1 and overwrites a, while b stays as #2. In d = "a;b" the comment is cut at the
// semicolon first, which leaves "a with an unmatched quote, so the quote stays in the value. When
// adding cases, note that a \x escape takes in all hex digits that follow it, so the next
// character must not be one, or the literal must be split.
const ReadCase kReadCases[] = {
    {"empty text", "", "[DEFAULT]\n"},
    {"default keys, then a section",
     "a = 1\r\n[General]\r\nlogPath = x\r\n",
     "[DEFAULT]\na=1\n[General]\nlogPath=x\n"},
    {"blank and white-space lines skipped, no final line break",
     "\r\n   \n\t\r\n[s]\n  k = v",
     "[DEFAULT]\n[s]\nk=v\n"},
    {"header names are exact: not trimmed, letter case counts, up to the last ]",
     "[ General ]\n[general]\n[a]b] trailing text\n",
     "[DEFAULT]\n[ General ]\n[general]\n[a]b]\n"},
    {"colon delimiter; later = and : stay in the value",
     "publisher: Acme\nexpires = 7:0:0\nurl = a=b:c\n",
     "[DEFAULT]\npublisher=Acme\nexpires=7:0:0\nurl=a=b:c\n"},
    {"comment lines go to the next header or key; inline comments join; trailing dropped",
     "; top\r\n  # two\r\n[S] ; hdr\r\nk = v ; inl\r\n; trailing\r\n",
     "[DEFAULT]\n[S] {; top\\r\\n# two\\r\\n; hdr}\nk=v {; inl}\n"},
    {"inline comment cut before quotes are removed",
     "a = a;b\nb = a#b\nc = `a;b`\nd = \"a;b\"\ne = ; only\n",
     "[DEFAULT]\na=a {;b}\nb=a {#b}\nc=a;b\nd=\"a {;b\"}\ne= {; only}\n"},
    {"matching quotes removed only when no other instance is inside",
     "t = \"My Title\"\nu = 'x'\nv = \"a\"b\"\nw = \"\"\nx = \"\ny = 'a\"\n",
     "[DEFAULT]\nt=My Title\nu=x\nv=\"a\"b\"\nw=\nx=\"\ny='a\"\n"},
    {"continued lines: trimmed, joined directly, blanks before the backslash kept",
     "k = a \\\n   b\\\nc\nnext = 1\n",
     "[DEFAULT]\nk=a bc\nnext=1\n"},
    {"continuation ends at an empty line, which is consumed",
     "k = a\\\n\nnext = 1\n",
     "[DEFAULT]\nk=a\nnext=1\n"},
    {"continuation at the end of the text; a continued value has no inline comment",
     "j = a ; b\\\n[c]\nk = x\\",
     "[DEFAULT]\nj=a ; b[c]\nk=x\n"},
    {"three double quotes across lines keep CR LF; a comment after the close",
     "k = \"\"\"line1\r\n  line2\r\nend\"\"\" tail ; c\r\nn = 1\r\n",
     "[DEFAULT]\nk=line1\\r\\n  line2\\r\\nend {; c}\nn=1\n"},
    {"backquotes across lines keep LF; text after the close without # or ; is dropped",
     "k = `a\nb` x\nn = 1\n",
     "[DEFAULT]\nk=a\\nb\nn=1\n"},
    {"single-line enclosed value runs to the last quote; the rest is dropped",
     "a = `x`y` ; c\nb = \"\"\"p\"\"\"q\"\"\"r\nc = \"\"\"\"\"\"\n",
     "[DEFAULT]\na=x`y\nb=p\"\"\"q\nc=\n"},
    {"enclosed names: to the next quote, trimmed; delimiter is the first after the quote",
     "\"a=b\" = 1\n`c:d` : 2\n\"\"\"e`f\"\"\" = 3\n\" g \" ignored = 4\n",
     "[DEFAULT]\na=b=1\nc:d=2\ne`f=3\ng=4\n"},
    {"the name - is the next auto-number, enclosed or not, and trimmed first",
     "[s]\n`-` = a\n- = b\n\"-\" = c\n\"\"\"-\"\"\" = d\n` - ` : e\n`--` = f\n[t]\n\"-\" = g\n",
     "[DEFAULT]\n[s]\n#1*=a\n#2*=b\n#3*=c\n#4*=d\n#5*=e\n--=f\n[t]\n#1*=g\n"},
    {"plain names trimmed, may hold # and ;",
     "  a#b ;c  = 1\n",
     "[DEFAULT]\na#b ;c=1\n"},
    {"auto-numbered keys; every header restarts the number",
     "[s]\n- = a\n- = b\n[t]\n- = c\n[s]\n- = d\n",
     "[DEFAULT]\n[s]\n#1*=d\n#2*=b\n[t]\n#1*=c\n"},
    {"a repeated key keeps its place and takes the last value and comment",
     "[s]\n; one\nk = 1\nj = 2\n; two\nk = 3 ; three\n",
     "[DEFAULT]\n[s]\nk=3 {; two\\n; three}\nj=2\n"},
    {"a repeated header continues the section and replaces its comment",
     "; c1\n[s]\na = 1\n[t]\n; c2\n[s]\nb = 2\n",
     "[DEFAULT]\n[s] {; c2}\na=1\nb=2\n[t]\n"},
    {"a DEFAULT header continues the default section",
     "a = 1\n[x]\n[DEFAULT]\nb = 2\n",
     "[DEFAULT]\na=1\nb=2\n[x]\n"},
    {"UTF-8 byte-order mark", "\xEF\xBB\xBFk = v\n", "[DEFAULT]\nk=v\n"},
    {"FE FF mark", "\xFE\xFFk = v\n", "[DEFAULT]\nk=v\n"},
    {"FF FE mark", "\xFF\xFEk = v\n", "[DEFAULT]\nk=v\n"},
    {"Unicode white space trimmed (NBSP, U+3000, U+202F, U+200A, U+0085, U+1680, U+205F)",
     "\xC2\xA0k\xE3\x80\x80= \xE2\x80\xAFv\xE2\x80\x8A\xC2\x85\n\xE1\x9A\x80j =\xE2\x81\x9F w\n",
     "[DEFAULT]\nk=v\nj=w\n"},
    {"other bytes are kept: U+200B and a lone 0xC2 are not white space",
     "k = \xE2\x80\x8Bv\xC2\n",
     "[DEFAULT]\nk=\xE2\x80\x8Bv\xC2\n"},
    {"empty values", "a =\r\nb = \t \r\n", "[DEFAULT]\na=\nb=\n"},
};

TEST(InifileRead, TextToDocument) {
  for (const ReadCase& c : kReadCases) {
    Document doc;
    std::string err;
    // ASSERT ends the whole test at the first text that fails to parse, since its dump would mean
    // nothing; a wrong dump below is reported and the loop goes on.
    ASSERT_TRUE(inifile::Parse(c.text, &doc, &err)) << c.what << ": " << err;
    EXPECT_EQ(Dump(doc), c.dump) << c.what;
  }
}

// err is the complete message, compared exactly, including any line break copied from the input.
struct ErrorCase {
  const char* what;
  std::string text;
  std::string err;
};

// Two styles of message appear. Delimiter, header and name-quote errors repeat the offending line
// raw, with its own line break. An unclosed value instead gives two quoted, escaped texts: the
// value from its opening quote, then the last line read. When the text has a single line, that
// second part is the whole line, key included, as in "k = `abc".
const ErrorCase kErrorCases[] = {
    {"a line without a delimiter, between keys",
     "a = 1\nword\r\nb = 2\n", "key-value delimiter not found: word\r\n"},
    {"a last line without a delimiter or line break",
     "  word", "key-value delimiter not found: word"},
    {"an enclosed name without a delimiter after it",
     "`name` 1\n", "key-value delimiter not found: `name` 1\n"},
    {"an unclosed header",
     "[abc\n", "unclosed section: [abc\n"},
    {"an unclosed header after a tab, no line break",
     "\t[abc", "unclosed section: [abc"},
    {"an empty section name",
     "[]\n", "empty section name"},
    {"an empty section name before a comment",
     "[] ; x\n", "empty section name"},
    {"a double-quoted name never closed",
     "\"abc = 1\n", "missing closing key quote: \"abc = 1\n"},
    {"three double quotes closed by two",
     "\"\"\"abc\"\" = 1\n", "missing closing key quote: \"\"\"abc\"\" = 1\n"},
    {"an empty plain name",
     "= 1\n", "error creating new key: empty key name"},
    {"a name of white space only before a colon",
     " \t : 1\n", "error creating new key: empty key name"},
    {"an enclosed name of white space only",
     "`  ` = 1\n", "error creating new key: empty key name"},
    {"three double quotes never closed across lines",
     "k = \"\"\"abc\r\nmore\r\n",
     "missing closing key quote from \"\\\"\\\"\\\"abc\\r\\n\" to \"more\\r\\n\""},
    {"backquotes never closed, no line break",
     "k = `abc", "missing closing key quote from \"`abc\" to \"k = `abc\""},
    {"the quoted error texts escape control characters, not bytes from 0x80",
     "k = `a\x01\\\"\t\x7f\xC3\xA9\n",
     "missing closing key quote from \"`a\\x01\\\\\\\"\\t\\x7f\xC3\xA9\\n\" to "
     "\"k = `a\\x01\\\\\\\"\\t\\x7f\xC3\xA9\\n\""},
};

TEST(InifileRead, ErrorTextsAndNoDocument) {
  for (const ErrorCase& c : kErrorCases) {
    Document doc;
    // Filled before the call so that a reader which cleared or replaced the document on failure
    // would be noticed.
    doc.GetSection("kept").GetKey("k").value = "v";
    std::string err;
    EXPECT_FALSE(inifile::Parse(c.text, &doc, &err)) << c.what;
    EXPECT_EQ(err, c.err) << c.what;
    // A failed reading gives no document: the one passed in is untouched.
    ASSERT_NE(doc.FindSection("kept"), nullptr) << c.what;
    // The two are the default section, present in a new document, and "kept".
    EXPECT_EQ(doc.sections().size(), 2u) << c.what;
  }
}

// Covers the difference between the Find calls, which give null for an unknown name, and the Get
// calls, which add it. The references taken early are used again after many additions, so the
// order of the steps matters.
TEST(InifileRead, FindOrAddSectionsAndKeys) {
  Document doc;
  EXPECT_EQ(doc.sections().front().name, "DEFAULT");
  EXPECT_EQ(&doc.GetSection("DEFAULT"), &doc.DefaultSection());
  // This lookup must not add the section; GetSection on the next line does that.
  EXPECT_EQ(doc.FindSection("General"), nullptr);
  Section& general = doc.GetSection("General");
  Key& first = general.GetKey("b");
  first.value = "1";
  general.GetKey("a");
  doc.GetSection("Vendrel");
  // References stay valid as sections and keys are added.
  for (int i = 0; i < 1000; ++i) doc.GetSection(std::to_string(i) + "s").GetKey("k");
  // Grows the same list that holds first, so storage that moved its elements would break the
  // address check below.
  for (int i = 0; i < 1000; ++i) general.GetKey(std::to_string(i) + "k");
  // Addresses are compared, not contents, because an equal copy would not prove that the earlier
  // reference still points into the document.
  EXPECT_EQ(&doc.GetSection("General"), &general);
  EXPECT_EQ(&general.GetKey("b"), &first);
  EXPECT_EQ(first.value, "1");
  EXPECT_EQ(doc.sections()[1].name, "General");
  EXPECT_EQ(doc.sections()[2].name, "Vendrel");
  // Keys keep the order in which they were added, not sorted order: b came first, so a is at index
  // 1.
  EXPECT_EQ(general.keys[1].name, "a");
  EXPECT_EQ(general.GetKey("a").value, "");
  EXPECT_EQ(general.FindKey("general"), nullptr);  // names match exactly
  EXPECT_EQ(doc.FindSection("general"), nullptr);
  // Keys appended directly are still found.
  general.keys.push_back(Key{"direct", "d", "", false});
  // Guards against a lookup that knows just the keys added through GetKey; keys is a public list
  // and callers may append to it.
  ASSERT_NE(general.FindKey("direct"), nullptr);
  EXPECT_EQ(general.FindKey("direct")->value, "d");
}

// section and key pick the value to take from the parsed text; expected is the result after
// references are replaced.
struct RefCase {
  const char* what;
  std::string text;
  const char* section;
  const char* key;
  std::string expected;
};

// In the case with odd names, the first reference runs from the first %( to the next )s, so its
// name is x%(y, which gives 1; the rest is %((z)s, whose name is (z, which gives 2. In the chain,
// %(b)s! becomes <%(c)s>! and then <end>!, so replaced text is searched again. An unknown name at
// the left ends the work, which is why %(a)s stays after %(zz)s although a has a value.
const RefCase kRefCases[] = {
    {"own section, every occurrence", "[s]\na = x\nb = %(a)s-%(a)s\n", "s", "b", "x-x"},
    {"default section", "a = d\n[s]\nb = %(a)s\n", "s", "b", "d"},
    {"own section before default", "a = d\n[s]\na = o\nb = %(a)s\n", "s", "b", "o"},
    {"self reference stays", "[s]\nb = x%(b)s\n", "s", "b", "x%(b)s"},
    {"self reference goes to the default section", "b = D\n[s]\nb = x%(b)s\n", "s", "b",
     "xD"},
    {"unknown stops, later references stay", "[s]\na = 1\nb = %(zz)s %(a)s\n", "s", "b",
     "%(zz)s %(a)s"},
    {"leftmost first", "[s]\na = 1\nb = %(a)s %(zz)s\n", "s", "b", "1 %(zz)s"},
    {"chain", "[s]\na = %(b)s!\nb = <%(c)s>\nc = end\n", "s", "a", "<end>!"},
    {"names with %( and (", "[s]\nx%(y = 1\n(z = 2\nb = %(x%(y)s%((z)s\n", "s", "b", "12"},
    {"not references", "[s]\nb = %()s %(a)x 100%% %(a\na = 1\n", "s", "b",
     "%()s %(a)x 100%% %(a"},
    {"another section is not looked in", "[t]\na = 1\n[s]\nb = %(a)s\n", "s", "b", "%(a)s"},
};

TEST(InifileTakeValue, References) {
  for (const RefCase& c : kRefCases) {
    Document doc;
    std::string err;
    ASSERT_TRUE(inifile::Parse(c.text, &doc, &err)) << c.what << ": " << err;
    Section& section = doc.GetSection(c.section);
    Key& key = section.GetKey(c.key);
    // Copied before the call, because TakeValue can write to the key it is given.
    const std::string stored = key.value;
    EXPECT_EQ(doc.TakeValue(section, key, "default"), c.expected) << c.what;
    EXPECT_EQ(key.value, stored) << c.what << ": a non-empty result stores nothing";
  }
}

TEST(InifileTakeValue, EmptyResultTakesAndStoresTheDefault) {
  Document doc;
  std::string err;
  ASSERT_TRUE(inifile::Parse("[s]\npublisher =\ne = %(empty)s\nempty =\n"
                             "contactPoint = %(publisher)s\n",
                             &doc, &err));
  // The order of the calls below is part of the test. publisher is taken first and stores Acme;
  // were contactPoint taken before it, its reference would give an empty text and the result would
  // be the default x.
  Section& s = doc.GetSection("s");
  EXPECT_EQ(doc.TakeValue(s, s.GetKey("publisher"), "Acme"), "Acme");
  EXPECT_EQ(s.GetKey("publisher").value, "Acme");
  // A later reference sees the stored default.
  EXPECT_EQ(doc.TakeValue(s, s.GetKey("contactPoint"), "x"), "Acme");
  // Empty once references are replaced.
  EXPECT_EQ(doc.TakeValue(s, s.GetKey("e"), "D"), "D");
  // The default replaces the stored text %(empty)s itself, so the reference is gone from e
  // afterwards.
  EXPECT_EQ(s.GetKey("e").value, "D");
  // A key just added.
  EXPECT_EQ(doc.TakeValue(s, s.GetKey("new"), "N"), "N");
  EXPECT_EQ(s.GetKey("new").value, "N");
}

// k0 -> k1 -> ... -> k{n}, where k{n} holds "end".
Document Chain(int n) {
  // Reaching "end" from k0 takes exactly n replacements, one for each link. With n = 0 the loop
  // adds nothing and k0 itself holds "end".
  Document doc;
  Section& s = doc.GetSection("s");
  for (int i = 0; i < n; ++i) {
    s.GetKey("k" + std::to_string(i)).value = "%(k" + std::to_string(i + 1) + ")s";
  }
  s.GetKey("k" + std::to_string(n)).value = "end";
  return doc;
}

TEST(InifileTakeValue, AtMost99Replacements) {
  // The 99th replacement puts in the value of k99, which is "end" here.
  Document reached = Chain(99);
  Section& s = reached.GetSection("s");
  EXPECT_EQ(reached.TakeValue(s, s.GetKey("k0"), ""), "end");

  Document too_long = Chain(100);
  Section& t = too_long.GetSection("s");
  // After 99 replacements the text is the value of k99, which is now %(k100)s; the hundredth is
  // not made and the reference is returned as it stands.
  EXPECT_EQ(too_long.TakeValue(t, t.GetKey("k0"), ""), "%(k100)s");
}

TEST(InifileTakeValue, NoReplacementBeyondOneMebibyte) {
  const std::size_t kMax = 1 << 20;
  // With the two bytes of "ab" the results would be one byte below the limit, exactly at it, and
  // one byte above it. The limit itself is allowed; in the last case the reference stays whole
  // instead of being cut short.
  for (const std::size_t size : {kMax - 3, kMax - 2, kMax - 1}) {
    Document doc;
    Section& s = doc.DefaultSection();
    s.GetKey("big").value = std::string(size, 'x');
    s.GetKey("k").value = "ab%(big)s";  // the result is size + 2 bytes
    const std::string taken = doc.TakeValue(s, s.GetKey("k"), "");
    if (size + 2 <= kMax) {
      EXPECT_EQ(taken.size(), size + 2);
    } else {
      EXPECT_EQ(taken, "ab%(big)s");
    }
  }
}

TEST(InifileTakeValue, DoublingChainFromAFileStaysBounded) {
  // Each key refers twice to the next: unbounded, the value of k0 would reach 2^30 copies.
  std::string text = "[s]\n";
  // Writes k0 to k29, so each full round of replacement doubles the number of references.
  for (int i = 0; i < 30; ++i) {
    text += "k" + std::to_string(i) + " = %(k" + std::to_string(i + 1) + ")s%(k" +
            std::to_string(i + 1) + ")s\n";
  }
  text += "k30 = xxxxxxxxxxxxxxxx\n";
  Document doc;
  std::string err;
  ASSERT_TRUE(inifile::Parse(text, &doc, &err)) << err;
  Section& s = doc.GetSection("s");
  const std::string taken = doc.TakeValue(s, s.GetKey("k0"), "");
  EXPECT_LE(taken.size(), std::size_t{1} << 20);
  // Passing this bound within 99 replacements needs each one to change all occurrences of a
  // reference at once. The text then reaches 2^17 references of 7 bytes, such as %(k17)s, or
  // 917504 bytes; another doubling would give 1835008, beyond the cap of 1048576.
  EXPECT_GT(taken.size(), std::size_t{1} << 19);  // it got as far as the cap allows
  EXPECT_NE(taken.find("%(k"), std::string::npos);  // and stopped with references left
  // A self-doubling key is bounded too.
  Section& d = doc.DefaultSection();
  // The key sits in the default section, which is also where a self reference is looked up next.
  // Just the size bound is checked here, not a particular text.
  d.GetKey("self").value = "%(self)s%(self)s";
  EXPECT_LE(doc.TakeValue(d, d.GetKey("self"), "").size(), std::size_t{1} << 20);
}

using testing_support::TempDir;

}  // namespace
