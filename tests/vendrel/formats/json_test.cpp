/*
 * Checks the JSON writer and reader for definitions against exact text, error messages and byte
 * offsets. Helpers at the top build time stamps and turn encode and decode calls into plain return
 * values, recording a test failure themselves when a call goes wrong. Sample() and kSampleText
 * form a pair, a value and its expected bytes, so a change to one needs the matching change in the
 * other. Small pieces (strings, numbers, time stamps) are tested first, then whole documents,
 * streaming, malformed input, nesting limits and round trips. The tests share no mutable state and
 * can run in any order.
 */
#include "vendrel/formats/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/same_text.h"

namespace vendrel {
namespace {

// Takes the clock fields as shown in the zone and subtracts the offset, in seconds east of UTC, to
// get the instant. For example 2021-03-04 05:06:07 with offset 36000 is stored as 19:06:07 UTC on
// 3 March. The fields are not range-checked here.
Timestamp Stamp(int64_t y, int mo, int d, int h, int mi, int s, int32_t nanos = 0,
                int32_t offset = 0) {
  return Timestamp{DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s - offset, nanos,
                   offset};
}

// A failed encode is recorded but does not stop the caller, which then gets whatever text was
// written so far.
std::string Encode(const Vendrel& v) {
  std::string out, err;
  EXPECT_TRUE(EncodeDefinition(v, &out, &err)) << err;
  return out;
}

// Decodes `text`; on failure the error text, else "".
std::string DecodeError(std::string_view text, Vendrel* v) {
  std::string err;
  if (DecodeDefinition(text, v, &err)) return "";
  // An empty result means success to the callers, so a failure without a message would pass for an
  // accepted document; this check catches that.
  EXPECT_FALSE(err.empty());
  return err;
}

// For input that must be accepted. The definition is returned even after a recorded failure, so a
// test that goes on to dereference a list first asserts that the list is present.
Vendrel Decoded(std::string_view text) {
  Vendrel v;
  std::string err = DecodeError(text, &v);
  EXPECT_EQ(err, "") << text;
  return v;
}

// Decodes one bare JSON value with no definition around it, which lets the tests feed in strings,
// arrays and nested objects directly.
GenericValue Generic(std::string_view text) {
  GenericValue g;
  std::string err;
  EXPECT_TRUE(DecodeGenericValue(text, &g, &err)) << text << ": " << err;
  return g;
}

// ---------------------------------------------------------------------------------------
// Writing

TEST(JsonWriteTest, TextEscapes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"", "\"\""},
      {"a\"b\\c/", R"("a\"b\\c/")"},
      {"\n\r\t", R"("\n\r\t")"},
      {"\b\f\x01\x1f", R"("\u0008\u000c\u0001\u001f")"},
      {std::string("a\0b", 3), R"("a\u0000b")"},
      {"1 < 2 & 3 > 0", R"("1 \u003c 2 \u0026 3 \u003e 0")"},
      {"x\u2028y\u2029", R"("x\u2028y\u2029")"},
      {"\x7f", "\"\x7f\""},
      {"é € 😀 \u2027", "\"é € 😀 \u2027\""},
      {"\xff", R"("\ufffd")"},
      {"a\xe2\x82", R"("a\ufffd\ufffd")"},         // truncated sequence: one per byte
      {"\xe2\x82\x41", R"("\ufffd\ufffdA")"},
      {"\xc0\x80", R"("\ufffd\ufffd")"},           // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"}, // a surrogate in UTF-8
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // beyond U+10FFFF
      {"\x80\xbf", R"("\ufffd\ufffd")"},
      {"\xf0\x9f\x98", R"("\ufffd\ufffd\ufffd")"},
      // U+FFFD itself is written as a stray byte is, so that a name read back writes the same.
      {"a\xef\xbf\xbd\xff", R"("a\ufffd\ufffd")"},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendJsonString(c.in, &out);
    EXPECT_EQ(out, c.out) << "input: " << c.in;
  }
}

// The replacement rule is that of the JSON writer, but the result is raw UTF-8: <, & and U+2028
// come back unescaped, and each bad byte becomes the three bytes of U+FFFD. The cut-off sequence
// e2 82 before z therefore gives two replacements, and the z survives.
TEST(JsonWriteTest, ToValidUtf8ReplacesEachStrayByte) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain <&>", "plain <&>"},
      {"é\u2028😀", "é\u2028😀"},
      {"a\xff", "a\xEF\xBF\xBD"},
      {"\xe2\x82z", "\xEF\xBF\xBD\xEF\xBF\xBDz"},
      {"\xc0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) EXPECT_EQ(ToValidUtf8(c.in), c.out) << c.in;
}

TEST(JsonWriteTest, Numbers) {
  // Adding 0.001 nine times accumulates rounding error and ends just above 0.009. The writer has
  // to show that difference instead of rounding it away.
  double nine_steps = 0;
  for (int i = 0; i < 9; ++i) nine_steps += 0.001;
  // The expected form is the shortest run of digits that reads back as the same double. Plain
  // notation covers magnitudes from 1e-6 to below 1e21, with zeros as padding:
  // 12345678901234567890 becomes 12345678901234567000. Outside that range an exponent is used,
  // with a sign but no leading zero, so 1e-7 and not 1e-07. Negative zero keeps its sign.
  struct Case {
    double in;
    const char* out;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {2.5, "2.5"},
      {-2.5, "-2.5"},
      {0.001, "0.001"},
      {nine_steps, "0.009000000000000001"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {12345678901234567890.0, "12345678901234567000"},
      {0.000001, "0.000001"},
      {0.0000001, "1e-7"},
      {-0.0000001, "-1e-7"},
      {1.5e-10, "1.5e-10"},
      {123456.789, "123456.789"},
      {1e100, "1e+100"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
  };
  for (const Case& c : cases) {
    std::string out, err;
    ASSERT_TRUE(AppendJsonNumber(c.in, &out, &err)) << c.out;
    EXPECT_EQ(out, c.out);
  }
}

// JSON has no spelling for these values. The number writer, the check made ahead of encoding and
// the full encoder must all refuse them with the same message.
TEST(JsonWriteTest, NonFiniteNumbersFail) {
  struct Case {
    double in;
    const char* err;
  } cases[] = {
      {std::nan(""), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const Case& c : cases) {
    std::string out, err;
    EXPECT_FALSE(AppendJsonNumber(c.in, &out, &err));
    EXPECT_EQ(err, c.err);
    Vendrel v;
    v.Batch = c.in;
    // Cleared between calls so that a message left by the previous one cannot satisfy the next
    // comparison.
    err.clear();
    EXPECT_FALSE(CheckEncodable(v, &err));
    EXPECT_EQ(err, c.err);
    err.clear();
    EXPECT_FALSE(EncodeDefinition(v, &out, &err));
    EXPECT_EQ(err, c.err);
  }
}

// Trailing zeros of the fraction are dropped (500000000 ns is .5, 100 ns is .0000001) and a zero
// fraction drops the point too. Offset 0 is written as Z, and -19800 seconds as -05:30. Years 0
// and 9999 are the outermost ones accepted.
TEST(JsonWriteTest, TimeStamps) {
  struct Case {
    Timestamp in;
    const char* out;
  } cases[] = {
      {Stamp(2021, 3, 4, 5, 6, 7, 500000000, 36000), "\"2021-03-04T05:06:07.5+10:00\""},
      {Stamp(2021, 3, 4, 5, 6, 7, 0, 36000), "\"2021-03-04T05:06:07+10:00\""},
      {Stamp(2021, 3, 4, 5, 6, 7, 100, 36000), "\"2021-03-04T05:06:07.0000001+10:00\""},
      {Stamp(2021, 3, 4, 5, 6, 7, 123456789, 0), "\"2021-03-04T05:06:07.123456789Z\""},
      {Stamp(1969, 12, 31, 23, 59, 59, 0, -19800), "\"1969-12-31T23:59:59-05:30\""},
      {kZeroTimestamp, "\"0001-01-01T00:00:00Z\""},
      {Stamp(0, 1, 1, 0, 0, 0), "\"0000-01-01T00:00:00Z\""},
      {Stamp(9999, 12, 31, 23, 59, 59, 999999999), "\"9999-12-31T23:59:59.999999999Z\""},
      {Stamp(2024, 2, 29, 12, 0, 0, 0, 3600), "\"2024-02-29T12:00:00+01:00\""},
  };
  for (const Case& c : cases) {
    std::string out, err;
    ASSERT_TRUE(AppendJsonTimestamp(c.in, &out, &err)) << c.out << ": " << err;
    EXPECT_EQ(out, c.out);
    Timestamp back;
    // The writer adds quotes and the parser takes bare text, so the first and last characters are
    // cut off before parsing.
    ASSERT_TRUE(ParseTimestamp(std::string_view(out).substr(1, out.size() - 2), &back, nullptr));
    EXPECT_EQ(back, c.in) << c.out;
  }
}

TEST(JsonWriteTest, TimeStampYearsOutsideTheRangeFail) {
  // The year that counts is the one shown in the stamp's own zone: 23:30 UTC on the last day of
  // 9999 is already 00:30 in year 10000 at +01:00. In the last case the instant is the largest
  // int64, so adding its offset of 3600 would overflow if done in 64 bits.
  const Timestamp cases[] = {
      Stamp(10000, 1, 1, 0, 0, 0),
      Stamp(-1, 12, 31, 23, 59, 59),
      Timestamp{Stamp(9999, 12, 31, 23, 30, 0).unix_seconds, 0, 3600},  // 10000 where shown
      Timestamp{std::numeric_limits<int64_t>::max(), 0, 3600},
  };
  for (const Timestamp& t : cases) {
    std::string out, err;
    EXPECT_FALSE(AppendJsonTimestamp(t, &out, &err)) << t.unix_seconds;
    EXPECT_NE(err.find("outside the range [0,9999]"), std::string::npos) << err;
  }
  std::string err;
  Vendrel v;
  // Makes the list present with one default resource. The bad stamp sits inside a list element, so
  // the check has to descend into the resources to find it.
  v.Resources.emplace(1);
  v.Resources->back().Expires = cases[0];
  EXPECT_FALSE(CheckEncodable(v, &err));
  EXPECT_EQ(err, "json: time stamp year 10000 is outside the range [0,9999]");
  Vendrel w;
  oTemporal t = GetTemporal();
  t.RunDate = cases[1];
  w.Custom = std::vector<CustomValue>{t};
  // The message from the previous check is still in err here, so the comparison below also shows
  // that a new failure replaces the old text and does not append to it.
  EXPECT_FALSE(CheckEncodable(w, &err));
  EXPECT_EQ(err, "json: time stamp year -1 is outside the range [0,9999]");
}

// A definition with every kind of value, and its exact text.
Vendrel Sample() {
  Vendrel v;
  v.Content_type = "application/vnd.vendrel.json";
  v.Uid = "0b8e6d7c-1f2a-4b3c-8d4e-5f6a7b8c9d0e";
  v.Title = "1 < 2";
  // A fraction and a non-UTC offset together, so that losing either one would show up in the
  // expected text.
  v.Modified = Stamp(2021, 3, 4, 5, 6, 7, 500000000, 36000);
  v.Publisher = "Pub";
  v.Tags = std::vector<std::string>{"a", "b\tc"};
  v.Batch = 0.001;
  Resource r;
  r.Title = "data.csv";
  r.Uid = "u1";
  r.DocumentName = "data.csv";
  // A negative length is written as it stands; the encoder applies no lower bound to it.
  r.Length = -5;
  r.Hash = hash{"SHA256", "abc", true};
  r.Url = "dir/data.csv";
  r.Attributes = std::vector<Attribute>{Attribute{"dataset", "records", "count", "EQ", "2"}};
  // An absent list and an empty one are different values: the first is written as null, the second
  // as []. The two resources differ in nothing else.
  Resource bare;   // attributes absent
  Resource empty;  // attributes present and empty
  empty.Attributes.emplace();
  v.Resources = std::vector<Resource>{r, bare, empty};
  // The keys are given as b, a, c and appear in kSampleText as a, b, c. The three extension values
  // stored beside this one keep a fixed member order of their own instead.
  GenericValue g = Generic(R"({"b": 1.5, "a": [true, null, "x", {}, []], "c": {"z": false}})");
  v.Custom = std::vector<CustomValue>{GetSoftware(), GetSpatial(), GetTemporal(), g};
  return v;
}

constexpr std::string_view kSampleText = R"({
    "content-type": "application/vnd.vendrel.json",
    "title": "1 \u003c 2",
    "uid": "0b8e6d7c-1f2a-4b3c-8d4e-5f6a7b8c9d0e",
    "description": "",
    "modified": "2021-03-04T05:06:07.5+10:00",
    "publisher": "Pub",
    "contactPoint": "",
    "accessLevel": "",
    "rights": "",
    "tags": [
        "a",
        "b\tc"
    ],
    "license": "",
    "state": "",
    "batch": 0.001,
    "describedBy": "",
    "landingPage": "",
    "theme": "",
    "resources": [
        {
            "title": "data.csv",
            "uid": "u1",
            "documentName": "data.csv",
            "issueDate": "0001-01-01T00:00:00Z",
            "modified": "0001-01-01T00:00:00Z",
            "expires": "0001-01-01T00:00:00Z",
            "state": "",
            "author": "",
            "length": -5,
            "Hash": {
                "algo": "SHA256",
                "value": "abc",
                "signed": true
            },
            "description": "",
            "url": "dir/data.csv",
            "version": "",
            "content-type": "",
            "encoding": "",
            "compression": "",
            "encryption": "",
            "attributes": [
                {
                    "category": "dataset",
                    "name": "records",
                    "function": "count",
                    "comparison": "EQ",
                    "value": "2"
                }
            ]
        },
        {
            "title": "",
            "uid": "",
            "documentName": "",
            "issueDate": "0001-01-01T00:00:00Z",
            "modified": "0001-01-01T00:00:00Z",
            "expires": "0001-01-01T00:00:00Z",
            "state": "",
            "author": "",
            "length": 0,
            "Hash": {
                "algo": "",
                "value": "",
                "signed": false
            },
            "description": "",
            "url": "",
            "version": "",
            "content-type": "",
            "encoding": "",
            "compression": "",
            "encryption": "",
            "attributes": null
        },
        {
            "title": "",
            "uid": "",
            "documentName": "",
            "issueDate": "0001-01-01T00:00:00Z",
            "modified": "0001-01-01T00:00:00Z",
            "expires": "0001-01-01T00:00:00Z",
            "state": "",
            "author": "",
            "length": 0,
            "Hash": {
                "algo": "",
                "value": "",
                "signed": false
            },
            "description": "",
            "url": "",
            "version": "",
            "content-type": "",
            "encoding": "",
            "compression": "",
            "encryption": "",
            "attributes": []
        }
    ],
    "custom": [
        {
            "extension": "software",
            "softwareName": "ZEVODADOVIRODEDI",
            "author": "team@vendrel.example",
            "version": "0.0.1"
        },
        {
            "extension": "spatial",
            "country": "",
            "Region": "",
            "Town": ""
        },
        {
            "extension": "temporal",
            "BusinessDate": "0001-01-01T00:00:00Z",
            "RunDate": "0001-01-01T00:00:00Z"
        },
        {
            "a": [
                true,
                null,
                "x",
                {},
                []
            ],
            "b": 1.5,
            "c": {
                "z": false
            }
        }
    ]
})";

TEST(JsonWriteTest, WholeDefinitionLayout) {
  EXPECT_EQ(Encode(Sample()), kSampleText);
  Vendrel empty;
  // In a default definition the three lists are absent, so each is written as null.
  std::string text = Encode(empty);
  EXPECT_NE(text.find("\n    \"tags\": null,\n"), std::string::npos);
  EXPECT_NE(text.find("\n    \"resources\": null,\n    \"custom\": null\n}"), std::string::npos);
  // Calling emplace() makes a list present without adding elements, which changes its text from
  // null to [].
  empty.Tags.emplace();
  empty.Resources.emplace();
  empty.Custom.emplace();
  text = Encode(empty);
  EXPECT_NE(text.find("\n    \"tags\": [],\n"), std::string::npos);
  EXPECT_NE(text.find("\n    \"resources\": [],\n    \"custom\": []\n}"), std::string::npos);
}

// The sink is handed the text piece by piece and returns false to refuse. Joined together, the
// pieces must equal what the one-string encoder gives for the same value.
TEST(JsonWriteTest, StreamedTextEqualsTheWholeText) {
  Vendrel v = Sample();
  // The argument refers to an element of the vector being grown; the standard requires push_back
  // to cope with that even when it reallocates.
  for (int i = 0; i < 3000; ++i) v.Resources->push_back(v.Resources->front());
  std::string whole = Encode(v);
  // Guards the piece count below: the text must exceed 2 MiB (2097152 bytes), or the writer might
  // deliver it in a single piece and the test would show nothing about streaming.
  ASSERT_GT(whole.size(), size_t{2} << 20);
  std::string streamed, err;
  int pieces = 0;
  ASSERT_TRUE(WriteDefinition(
      v,
      [&](std::string_view piece, std::string*) {
        ++pieces;
        streamed.append(piece);
        return true;
      },
      &err));
  EXPECT_TRUE(testing_support::SameText(streamed, whole));
  EXPECT_GE(pieces, 2);

  // Reset so that the second run counts its own calls. This sink refuses at once, and its message
  // must come back to the caller word for word.
  pieces = 0;
  EXPECT_FALSE(WriteDefinition(
      v,
      [&](std::string_view, std::string* sink_err) {
        ++pieces;
        *sink_err = "write x: No space left on device";
        return false;
      },
      &err));
  EXPECT_EQ(err, "write x: No space left on device");
  EXPECT_EQ(pieces, 1);  // nothing more is offered after a refusal
}

TEST(JsonWriteTest, GenericObjectsAreWrittenInKeyOrder) {
  GenericValue g;
  // Built by hand because the decoder sorts members, which would hide whether the encoder does so
  // as well.
  g.kind = GenericValue::Kind::kObject;
  GenericValue one;
  one.kind = GenericValue::Kind::kNumber;
  one.number = 1;
  g.object = {{"b", one}, {"B", one}, {"a", one}, {"\xc3\xa9", one}};  // built out of order
  std::string out, err;
  // The order is by byte value, not alphabetical: B (0x42) comes before a (0x61) and b (0x62), and
  // é, which starts with 0xc3, comes last.
  ASSERT_TRUE(EncodeGenericValue(g, &out, &err));
  EXPECT_EQ(out, "{\n    \"B\": 1,\n    \"a\": 1,\n    \"b\": 1,\n    \"é\": 1\n}");
}

// ---------------------------------------------------------------------------------------
// Reading

TEST(JsonReadTest, AcceptsAndRejects) {
  // Offsets count bytes from zero. In {"title":"x",} the comma is byte 12, so the stray brace is
  // reported at 13; a value of the wrong type is reported where the value starts. Syntax wins over
  // meaning: [1,] is faulted for its bracket, not for being an array. The number 1e400 is refused
  // where it would be stored, including in custom values, but passes in a skipped member, while
  // 1e-400 is accepted.
  struct Case {
    std::string text;
    std::string error;  // empty: accepted; else a part of the description
  } cases[] = {
      {"{}", ""},
      {" \t\r\n{ } \n", ""},
      {"null", ""},
      {" null\n", ""},
      {R"({"title":"x","tags":[],"resources":[{}],"custom":[1,"a",[],{}]})", ""},
      {R"({"resources":[{"length":-9223372036854775808}]})", ""},
      {R"({"batch":-0.5e-3})", ""},
      {R"({"batch":1E+2})", ""},
      {R"({"batch":1e-400})", ""},
      {R"({"title":"t","unknown":1e400})", ""},  // skipped members are only checked as JSON
      // A document that says it is something else, or has no member of a definition, is
      // not one; the empty content type says nothing, and letter case does not count.
      {R"({"content-type":"application/vnd.vendrel.plan+json","uid":"u"})",
       "the document is not a definition: its content-type is "
       "\"application/vnd.vendrel.plan+json\" at offset 16"},
      {R"({"title":"t","content-type":"text/plain"})",
       "its content-type is \"text/plain\" at offset 28"},
      {R"({"foo":1})",
       "the document is not a definition: it has none of a definition's members at offset 0"},
      {R"( {"a":{"title":"t"},"b":[]})", "none of a definition's members at offset 1"},
      {R"({"content-type":""})", ""},
      {R"({"Content-Type":"APPLICATION/VND.VENDREL.JSON"})", ""},
      {R"({"content-type":null,"x":1})", ""},
      {"", "unexpected end of input at offset 0 (expected a value)"},
      {"   ", "unexpected end of input at offset 3"},
      {"\xEF\xBB\xBF{}", "unexpected byte 0xef at offset 0"},
      {"{} x", "unexpected character 'x' after the document at offset 3"},
      {"{}{}", "after the document at offset 2"},
      {"null null", "after the document at offset 5"},
      {"{", "unexpected end of input at offset 1 (expected a member name)"},
      {R"({"title":"x",})", "unexpected character '}' at offset 13 (expected a member name)"},
      {R"({"tags":["a",]})", "unexpected character ']' at offset 13 (expected a value)"},
      {R"({"custom":[1,]})", "unexpected character ']' at offset 13 (expected a value)"},
      {R"({"batch":01})", "unexpected character '1' at offset 10 (expected ',' or '}')"},
      {R"({"batch":1.})", "at offset 11 (expected a digit)"},
      {R"({"batch":1e})", "at offset 11 (expected a digit)"},
      {R"({"batch":-})", "at offset 10 (expected a digit)"},
      {R"({"batch":.5})", "unexpected character '.' at offset 9 (expected a value)"},
      {R"({"batch":+1})", "unexpected character '+' at offset 9"},
      {R"({"batch":NaN})", "unexpected character 'N' at offset 9"},
      {R"({"batch":Infinity})", "unexpected character 'I' at offset 9"},
      {"{\"title\":\"a\x01\"}", "control character 0x01 inside a string at offset 11"},
      {"{\"title\":\"a\tb\"}", "control character 0x09 inside a string"},
      {R"({"title":"\x"})", "invalid escape in a string at offset 10"},
      {R"({"title":"\u12"})", "invalid \\u escape in a string at offset 10"},
      {R"({"title":"abc})", "unexpected end of input inside a string at offset 14"},
      {R"({'title':1})", "unexpected character ''' at offset 1 (expected a member name)"},
      {R"({"title" "x"})", "at offset 9 (expected ':')"},
      {R"({"title":"x" "uid":"y"})", "at offset 13 (expected ',' or '}')"},
      {R"({"x":nul})", "unexpected character '}' at offset 8 (expected the literal null)"},
      {R"({"x":True})", "unexpected character 'T' at offset 5 (expected a value)"},
      {R"({"x":[1,2})", "at offset 9 (expected ',' or ']')"},
      {R"({"x":{"a" 1}})", "(expected ':')"},
      {"[]", "the document is an array, not an object at offset 0"},
      {" \"x\"", "the document is a string, not an object at offset 1"},
      {"1", "the document is a number, not an object"},
      {"true", "the document is a boolean, not an object"},
      {"[1,]", "unexpected character ']' at offset 3 (expected a value)"},  // syntax first
      {R"({"batch":"1"})", "\"batch\" needs a number, found a string at offset 9"},
      {R"({"batch":true})", "\"batch\" needs a number, found a boolean"},
      {R"({"batch":[1,]})", "unexpected character ']' at offset 12 (expected a value)"},
      {R"({"batch":1e400})", "number 1e400 is beyond the range of a 64-bit floating-point number at offset 9"},
      {R"({"batch":-1e400})", "number -1e400 is beyond the range"},
      {R"({"custom":[{"a":1e400}]})", "number 1e400 is beyond the range"},
      {R"({"resources":[{"length":1.5}]})", "\"length\" needs an integer, found 1.5 at offset 24"},
      {R"({"resources":[{"length":1e3}]})", "\"length\" needs an integer, found 1e3"},
      {R"({"resources":[{"length":"1"}]})", "\"length\" needs an integer, found a string"},
      {R"({"resources":[{"length":9223372036854775808}]})",
       "\"length\" integer 9223372036854775808 is beyond the signed 64-bit range"},
      {R"({"modified":"2021-03-04T05:06:07"})",
       "\"modified\" is not an RFC 3339 time stamp: no zone at offset 12"},
      {R"({"modified":5})", "\"modified\" needs a time stamp string, found a number"},
      {R"({"title":[]})", "\"title\" needs a string, found an array"},
      {R"({"title":{}})", "\"title\" needs a string, found an object"},
      {R"({"title":1})", "\"title\" needs a string, found a number"},
      {R"({"tags":"a"})", "\"tags\" needs an array, found a string"},
      {R"({"tags":[1]})", "\"tags\" needs a string, found a number"},
      {R"({"resources":{}})", "\"resources\" needs an array, found an object"},
      {R"({"resources":[1]})", "\"resources\" needs an object, found a number"},
      {R"({"resources":[{"Hash":[]}]})", "\"Hash\" needs an object, found an array"},
      {R"({"resources":[{"Hash":{"signed":"yes"}}]})", "\"signed\" needs a boolean, found a string"},
      {R"({"resources":[{"attributes":[{"value":2}]}]})", "\"value\" needs a string, found a number"},
      {R"({"resources":[{"attributes":{}}]})", "\"attributes\" needs an array, found an object"},
      {R"({"custom":{}})", "\"custom\" needs an array, found an object"},
      {R"({"custom":"x"})", "\"custom\" needs an array, found a string"},
      {R"({"unknown":[1,})", "(expected a value)"},
  };
  for (const Case& c : cases) {
    Vendrel v;
    // Should a case that expects an error be accepted, this is empty, the search below finds
    // nothing and the case fails.
    std::string err = DecodeError(c.text, &v);
    if (c.error.empty()) {
      EXPECT_EQ(err, "") << c.text;
    } else {
      EXPECT_NE(err.find(c.error), std::string::npos)
          << c.text << "\n  got: " << err << "\n  want: " << c.error;
      // Searching backwards from position 0 can match only at the very start, so this is a prefix
      // test.
      EXPECT_EQ(err.rfind("json: ", 0), 0u) << err;
    }
  }
}

// Letter case is ignored at every level with known fields: the definition, its resources, their
// hash and their attributes.
TEST(JsonReadTest, MembersMatchExactlyThenIgnoringLetterCase) {
  Vendrel v = Decoded(R"({"TITLE":"t","Uid":"u","BATCH":2,"cONTENT-TYPE":"application/vnd.vendrel.json",
      "resources":[{"HASH":{"ALGO":"a","Signed":true},"DocumentName":"d","LENGTH":3,
                    "Attributes":[{"NAME":"n"}]}],
      "custom":[{"Region":"r","region":"s"}]})");
  EXPECT_EQ(v.Title, "t");
  EXPECT_EQ(v.Uid, "u");
  EXPECT_EQ(v.Batch, 2);
  EXPECT_EQ(v.Content_type, "application/vnd.vendrel.json");
  // Presence and size are asserted, not merely expected, because the next line takes a reference
  // to the first element.
  ASSERT_TRUE(v.Resources && v.Resources->size() == 1);
  const Resource& r = v.Resources->front();
  EXPECT_EQ(r.Hash.Algo, "a");
  EXPECT_TRUE(r.Hash.Signed);
  EXPECT_EQ(r.DocumentName, "d");
  EXPECT_EQ(r.Length, 3);
  ASSERT_TRUE(r.Attributes && r.Attributes->size() == 1);
  EXPECT_EQ(r.Attributes->front().Name, "n");
  // Custom objects are generic: their keys are kept as written, not matched.
  ASSERT_TRUE(v.Custom && v.Custom->size() == 1);
  const auto& g = std::get<GenericValue>(v.Custom->front());
  // Both spellings survive as separate members, and sorting by bytes puts "Region" first, since R
  // is 0x52 and r is 0x72.
  ASSERT_EQ(g.object.size(), 2u);
  EXPECT_EQ(g.object[0].first, "Region");
  EXPECT_EQ(g.object[1].first, "region");
  // Folding is for ASCII letters only, and a later member replaces an earlier one.
  v = Decoded(R"({"t\u0130tle":"x","title":"a","Title":"b"})");
  // An exact match earlier in the document does not outrank a looser one: "title" sets a, then
  // "Title" sets b, and the last one stands.
  EXPECT_EQ(v.Title, "b");
}

// The skipped values contain nested arrays, objects and an escape, so the reader must find their
// true end before it can pick up the "title" or "uid" that follows.
TEST(JsonReadTest, UnknownMembersAreSkippedWholeAndMissingOnesStayEmpty) {
  Vendrel v = Decoded(R"({"config":{"a":[1,{"b":null,"c":[[],{}]}],"d":"\u00e9"},
      "title":"t","zzz":[],"resources":[{"extra":{"x":1},"uid":"r"}]})");
  EXPECT_EQ(v.Title, "t");
  ASSERT_TRUE(v.Resources);
  EXPECT_EQ(v.Resources->front().Uid, "r");
  // A list that is not mentioned stays absent instead of becoming empty, which is why it is
  // written back as null below.
  EXPECT_FALSE(v.Tags);
  EXPECT_FALSE(v.Custom);
  EXPECT_EQ(v.Batch, 0);
  EXPECT_EQ(v.Modified, kZeroTimestamp);
  EXPECT_NE(Encode(v).find("\n    \"custom\": null\n}"), std::string::npos);
}

// Null has three effects. On a plain field or on Hash it changes nothing, so an earlier value
// stays; on a list it removes what was read before; as an element of a list it still takes up a
// place.
TEST(JsonReadTest, NullLeavesValuesAndMakesListsAbsent) {
  Vendrel v = Decoded(R"({"title":"x","title":null,"batch":2,"batch":null,
      "modified":"2021-03-04T05:06:07Z","modified":null,"tags":["a"],"tags":null,
      "resources":[null,{"Hash":{"algo":"a"},"Hash":null,"attributes":null,"length":null,
                         "uid":null}],
      "custom":[null]})");
  EXPECT_EQ(v.Title, "x");
  EXPECT_EQ(v.Batch, 2);
  EXPECT_EQ(v.Modified, Stamp(2021, 3, 4, 5, 6, 7));
  EXPECT_FALSE(v.Tags);
  ASSERT_TRUE(v.Resources && v.Resources->size() == 2);
  // The null element became a default resource, so the list has two entries and not one.
  EXPECT_EQ(v.Resources->at(0).Uid, "");
  EXPECT_EQ(v.Resources->at(1).Hash.Algo, "a");
  EXPECT_FALSE(v.Resources->at(1).Attributes);
  ASSERT_TRUE(v.Custom && v.Custom->size() == 1);
  // In the custom list a null is kept as a value of its own kind instead of being dropped.
  EXPECT_EQ(std::get<GenericValue>(v.Custom->front()).kind, GenericValue::Kind::kNull);

  // The counterpart of null: [] must leave the list present with no elements, or the difference
  // would be lost on the next write.
  v = Decoded(R"({"tags":[],"resources":[{"attributes":[]}],"custom":[]})");
  ASSERT_TRUE(v.Tags && v.Custom && v.Resources);
  EXPECT_TRUE(v.Tags->empty());
  EXPECT_TRUE(v.Custom->empty());
  EXPECT_TRUE(v.Resources->front().Attributes && v.Resources->front().Attributes->empty());
}

TEST(JsonReadTest, StringsWithStrayBytesAndLoneSurrogates) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string text, want;
  } cases[] = {
      {"\"a\xff" "b\"", "a" + fffd + "b"},
      {"\"\xe2\x82\"", fffd + fffd},
      {"\"\xed\xa0\x80\"", fffd + fffd + fffd},
      {"\"\xc3\xa9\xe2\x82\xac\"", "é€"},
      {R"("\ud800")", fffd},
      {R"("\udc00x")", fffd + "x"},
      {R"("\ud83d\ude00")", "😀"},
      {R"("\ud800\u0041")", fffd + "A"},
      {R"("\ud800\ud800\udc00")", fffd + "\xF0\x90\x80\x80"},
      {R"("\u00e9\u20AC")", "é€"},
      {R"("\u0000")", std::string(1, '\0')},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {"\"\x7f\"", "\x7f"},
  };
  for (const Case& c : cases) {
    GenericValue g = Generic(c.text);
    EXPECT_EQ(g.kind, GenericValue::Kind::kString) << c.text;
    EXPECT_EQ(g.string, c.want) << c.text;
  }
  // Keys too, and then they match fields in that form.
  Vendrel v = Decoded("{\"title\":\"x\xff\"}");
  EXPECT_EQ(v.Title, "x" + fffd);
}

// The second "b" replaces the number 1 with an array, the inner object is sorted as well (x before
// y), and "B" remains a member separate from "b".
TEST(JsonReadTest, GenericObjectsAreSortedAndALaterDuplicateWins) {
  GenericValue g = Generic(R"({"b":1,"a":{"y":2,"x":3},"b":[4,"5"],"B":null})");
  std::string out, err;
  ASSERT_TRUE(EncodeGenericValue(g, &out, &err));
  EXPECT_EQ(out,
            "{\n    \"B\": null,\n    \"a\": {\n        \"x\": 3,\n        \"y\": 2\n    },\n"
            "    \"b\": [\n        4,\n        \"5\"\n    ]\n}");
}

// `depth` levels of arrays inside the definition's object (which is the first level).
std::string Nested(int depth, const std::string& open, const std::string& close,
                   const std::string& center = "") {
  std::string text = "{\"custom\":[";
  // The outer object and the custom array already make two levels, hence depth - 2: a depth of
  // 10000 adds 9998 openings.
  for (int i = 0; i < depth - 2; ++i) text += open;
  // Arrays may stay empty at the core, but an opening such as {"a": needs a value after its colon,
  // so the caller passes one for it.
  text += center;
  for (int i = 0; i < depth - 2; ++i) text += close;
  return text + "]}";
}

TEST(JsonReadTest, NestingDepthLimit) {
  Vendrel v;
  EXPECT_EQ(DecodeError(Nested(10000, "[", "]"), &v), "");
  // Drops the deeply nested value left by the first decode, so the next one starts from an empty
  // definition. The calls further down reuse v as it is, because they look only at the error.
  v = Vendrel();
  EXPECT_EQ(DecodeError(Nested(10000, "{\"a\":", "}", "1"), &v), "");
  std::string err = DecodeError(Nested(10001, "[", "]"), &v);
  // The prefix {"custom":[ takes bytes 0 to 10 and holds levels 1 and 2. Of the 9999 brackets
  // after it, the last is at 10 + 9999 = 10009 and opens level 10001, so the offset names the
  // bracket that crosses the limit.
  EXPECT_NE(err.find("nesting deeper than 10000 levels at offset 10009"), std::string::npos)
      << err;
  // The same limit holds in a member that is only skipped.
  std::string skipped =
      "{\"title\":\"t\",\"x\":" + std::string(9999, '[') + std::string(9999, ']') + "}";
  // One object plus 9999 arrays is exactly 10000 levels. The "title" is needed because a document
  // with none of a definition's members is refused for that reason.
  EXPECT_EQ(DecodeError(skipped, &v), "");
  // One array more gives 10001 levels. No title is needed here, since the nesting error is raised
  // before the members are judged.
  skipped = "{\"x\":" + std::string(10000, '[') + std::string(10000, ']') + "}";
  EXPECT_NE(DecodeError(skipped, &v).find("nesting deeper"), std::string::npos);
  // A million levels neither overflow the stack nor take long.
  const std::string million(1000000, '[');
  // The brackets are never closed and the root is not an object, yet the depth error must be the
  // one reported, which shows that reading stops at the limit.
  EXPECT_NE(DecodeError(million, &v).find("nesting deeper"), std::string::npos);
  EXPECT_NE(DecodeError("{\"custom\":[" + million, &v).find("nesting deeper"),
            std::string::npos);
  GenericValue g;
  // The entry point for bare values has to refuse such depth as well, since it can be called
  // without a definition around the value.
  EXPECT_FALSE(DecodeGenericValue(million, &g, &err));
}

TEST(JsonReadTest, EveryTruncationFails) {
  const std::string text(kSampleText);
  // The sample ends with its closing brace and no newline, so every shorter prefix, including the
  // empty one, is an unfinished document. Stopping before the full size matters, because the full
  // text is valid.
  for (size_t n = 0; n < text.size(); ++n) {
    Vendrel v;
    std::string err = DecodeError(std::string_view(text).substr(0, n), &v);
    EXPECT_NE(err.find(" at offset "), std::string::npos) << "length " << n;
  }
}

TEST(JsonRoundTripTest, WriteReadWriteSortsCustomMembersOnly) {
  const std::string first = Encode(Sample());
  // Custom objects are read as generic values, even those carrying an "extension" member, so their
  // fixed member order is lost at this point.
  Vendrel read = Decoded(first);
  const std::string second = Encode(read);
  // Only the three extension objects change: they now list their members by key.
  std::string want = first;
  // The lambda returns nothing because ASSERT_NE needs a void function to return from. A text that
  // is not found therefore ends only this call, and the comparison further down fails as well.
  auto replace = [&want](const std::string& from, const std::string& to) {
    size_t at = want.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    want.replace(at, from.size(), to);
  };
  replace(R"(            "extension": "software",
            "softwareName": "ZEVODADOVIRODEDI",
            "author": "team@vendrel.example",
            "version": "0.0.1")",
          R"(            "author": "team@vendrel.example",
            "extension": "software",
            "softwareName": "ZEVODADOVIRODEDI",
            "version": "0.0.1")");
  // Capitals sort before small letters, so Region and Town move ahead of country, and extension
  // goes from first to last.
  replace(R"(            "extension": "spatial",
            "country": "",
            "Region": "",
            "Town": "")",
          R"(            "Region": "",
            "Town": "",
            "country": "",
            "extension": "spatial")");
  replace(R"(            "extension": "temporal",
            "BusinessDate": "0001-01-01T00:00:00Z",
            "RunDate": "0001-01-01T00:00:00Z")",
          R"(            "BusinessDate": "0001-01-01T00:00:00Z",
            "RunDate": "0001-01-01T00:00:00Z",
            "extension": "temporal")");
  EXPECT_EQ(second, want);
  // After one pass the text is settled: reading and writing it again must change nothing.
  EXPECT_EQ(Encode(Decoded(second)), second);
}

TEST(JsonRoundTripTest, NumbersReadBackExactly) {
  const double values[] = {0.1, 1.0 / 3, 5e-324, 1.7976931348623157e308, -1e-7, 1e21, 123.0};
  for (double d : values) {
    Vendrel v;
    v.Batch = d;
    Vendrel back = Decoded(Encode(v));
    // Exact equality is intended: the digits written must identify the very same double, so a
    // tolerance would hide a writer that emits too few.
    EXPECT_EQ(back.Batch, d);
  }
  // Below the smallest double a number reads as zero, keeping its sign.
  EXPECT_TRUE(std::signbit(Decoded(R"({"batch":-1e-400})").Batch));
  // An exponent of -300 alone is within range; the zeros after the point push the value below the
  // smallest double, so digits and exponent must be weighed together.
  EXPECT_EQ(Decoded(R"({"batch":0.0000000000000000000000000001e-300})").Batch, 0);
}

}  // namespace
}  // namespace vendrel
