// The JSON code's parallel paths against the plain ones: writing a long resource list in
// chunks on threads, checking it on threads, and reading it in pieces on threads, must give
// the text, the definition and the failure (offset included) of one thread, on a table of
// definitions that includes hostile ones.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vendrel/json.h"

namespace vendrel {
namespace {

constexpr size_t kThreads = 8;

Timestamp Stamp(int64_t seconds, int32_t nanos = 0, int32_t offset = 0) {
  return Timestamp{seconds, nanos, offset};
}

// A definition of `n` resources that differ in every field, some with odd names.
Vendrel Many(size_t n) {
  Vendrel v;
  v.Content_type = "application/vnd.vendrel.json";
  v.Uid = "id";
  v.Tags.emplace(std::vector<std::string>{"a", "b"});
  v.Resources.emplace();
  for (size_t i = 0; i < n; ++i) {
    Resource r;
    r.Title = "t" + std::to_string(i);
    r.Uid = "u" + std::to_string(i * 7);
    r.DocumentName = i % 97 == 0 ? "caf\xe9 \"q\"\n" + std::to_string(i) : "f" + std::to_string(i);
    r.IssueDate = Stamp(1600000000 + static_cast<int64_t>(i), static_cast<int32_t>(i % 1000));
    r.Modified = Stamp(1500000000 - static_cast<int64_t>(i), 0, 3600);
    r.Expires = Stamp(1700000000);
    r.State = "active";
    r.Length = static_cast<int64_t>(i) * 1000;
    r.Hash = hash{"SHA256", std::string(64, "0123456789abcdef"[i % 16]), i % 3 == 0};
    r.Url = "file://" + r.DocumentName;
    r.Encoding = "UTF-8";
    if (i % 5 == 0) {
      r.Attributes.reset();
    } else if (i % 5 == 1) {
      r.Attributes.emplace();
    } else {
      r.Attributes.emplace(1, Attribute{"dataset", "records", "count", "EQ", std::to_string(i)});
    }
    v.Resources->push_back(std::move(r));
  }
  v.Custom.emplace();
  v.Custom->emplace_back(GenericValue());
  return v;
}

struct Written {
  bool ok = false;
  std::string text;
  std::string err;
};

Written Write(const Vendrel& v, size_t workers) {
  Written w;
  w.ok = WriteDefinition(
      v,
      [&w](std::string_view piece, std::string*) {
        w.text.append(piece);
        return true;
      },
      &w.err, workers);
  return w;
}

// The same with the chunks taken whole: the taker hands back strings holding text of their
// own, which must not reach the output.
Written WriteTaking(const Vendrel& v, size_t workers, size_t* taken) {
  Written w;
  *taken = 0;
  w.ok = WriteDefinition(
      v,
      [&w](std::string_view piece, std::string*) {
        w.text.append(piece);
        return true;
      },
      &w.err, workers, nullptr,
      [&w, taken](std::string* text, std::string*) {
        w.text.append(*text);
        *text = "left over from chunk " + std::to_string(++*taken);
        return true;
      });
  return w;
}

TEST(JsonParallelWrite, SameTextAndFailureAsOneThread) {
  struct Row {
    const char* name;
    size_t resources;
    long bad;  // index of a resource given a year past 9999, or -1
  };
  const Row rows[] = {
      {"none", 0, -1},           {"short list", 10, -1},       {"just below chunks", 1023, -1},
      {"two chunks", 1024, -1},  {"many chunks", 5000, -1},    {"bad in first", 5000, 0},
      {"bad in middle", 5000, 2600}, {"bad last", 5000, 4999}, {"bad at a chunk edge", 5000, 512},
  };
  for (const Row& row : rows) {
    Vendrel v = Many(row.resources);
    if (row.bad >= 0) (*v.Resources)[static_cast<size_t>(row.bad)].Modified = Stamp(253402300800);
    std::string whole, whole_err;
    const bool whole_ok = EncodeDefinition(v, &whole, &whole_err);
    const Written one = Write(v, 1);
    const Written many = Write(v, kThreads);
    size_t taken = 0;
    const Written handed = WriteTaking(v, kThreads, &taken);
    EXPECT_EQ(whole_ok, row.bad < 0) << row.name;
    EXPECT_EQ(handed.ok, whole_ok) << row.name;
    EXPECT_EQ(handed.err, whole_err) << row.name;
    // Chunks are encoded on threads from two chunks' worth of resources on.
    if (whole_ok) {
      EXPECT_EQ(taken > 0, row.resources >= 1024) << row.name;
    }
    EXPECT_EQ(one.ok, whole_ok) << row.name;
    EXPECT_EQ(many.ok, whole_ok) << row.name;
    EXPECT_EQ(one.err, whole_err) << row.name;
    EXPECT_EQ(many.err, whole_err) << row.name;
    if (whole_ok) {
      EXPECT_TRUE(one.text == whole) << row.name;  // no diff of megabytes on failure
      EXPECT_TRUE(many.text == whole) << row.name;
      EXPECT_TRUE(handed.text == whole) << row.name;
    }
    std::string check_one, check_many;
    EXPECT_EQ(CheckEncodable(v, &check_one, 1), whole_ok) << row.name;
    EXPECT_EQ(CheckEncodable(v, &check_many, kThreads), whole_ok) << row.name;
    EXPECT_EQ(check_many, check_one) << row.name;
  }
}

// A taker that refuses a chunk stops the writing with its failure: nothing after that chunk
// reaches the sink.
TEST(JsonParallelWrite, RefusedChunkStopsTheText) {
  const Vendrel v = Many(5000);
  std::string whole, whole_err;
  ASSERT_TRUE(EncodeDefinition(v, &whole, &whole_err));
  std::string text, err;
  size_t calls = 0;
  const bool ok = WriteDefinition(
      v,
      [&text](std::string_view piece, std::string*) {
        text.append(piece);
        return true;
      },
      &err, kThreads, nullptr,
      [&](std::string* chunk, std::string* take_err) {
        if (++calls == 3) {
          *take_err = "disk full";
          return false;
        }
        text.append(*chunk);
        return true;
      });
  EXPECT_FALSE(ok);
  EXPECT_EQ(err, "disk full");
  EXPECT_EQ(calls, 3u);
  // The text so far is the start of the whole one, two chunks into the list.
  ASSERT_LT(text.size(), whole.size());
  EXPECT_TRUE(whole.compare(0, text.size(), text) == 0);
  EXPECT_NE(text.find("\"t1023\""), std::string::npos);
  EXPECT_EQ(text.find("\"t1024\""), std::string::npos);
}

// Two failures in different chunks: the first in list order is the one reported.
TEST(JsonParallelWrite, FirstFailureInListOrderWins) {
  Vendrel v = Many(40000);
  (*v.Resources)[36000].IssueDate = Stamp(-62135596801);   // year 0 minus a second: -1
  (*v.Resources)[20000].Expires = Stamp(253402300800 + 86400 * 400);
  std::string whole, whole_err, check_one, check_many;
  ASSERT_FALSE(EncodeDefinition(v, &whole, &whole_err));
  EXPECT_EQ(Write(v, kThreads).err, whole_err);
  ASSERT_FALSE(CheckEncodable(v, &check_one, 1));
  ASSERT_FALSE(CheckEncodable(v, &check_many, kThreads));
  EXPECT_EQ(check_many, check_one);
}

// `text` with the first `from` after `after` replaced by `to` (the test fails when there is none).
std::string Replace(std::string text, const std::string& after, const std::string& from,
                    const std::string& to) {
  const size_t at = text.find(from, text.find(after));
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// `text` with `from` replaced by `to` everywhere.
std::string ReplaceAll(const std::string& text, const std::string& from, const std::string& to) {
  std::string out;
  size_t start = 0;
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, start)) {
    out.append(text, start, at - start).append(to);
    start = at + from.size();
  }
  return out.append(text, start);
}

struct Read {
  bool ok = false;
  std::string err;
  std::string encoded;  // the definition read, written again (or its encoding failure)
};

Read ReadWith(const std::string& text, size_t workers) {
  Read r;
  Vendrel v;
  r.ok = DecodeDefinition(text, &v, &r.err, workers);
  std::string err;
  if (!EncodeDefinition(v, &r.encoded, &err)) r.encoded = "unencodable: " + err;
  return r;
}

TEST(JsonParallelRead, SameDefinitionAndFailureAsOneThread) {
  // About 4 MB: long enough to be read in pieces.
  const std::string text = [] {
    std::string t;
    std::string err;
    EXPECT_TRUE(EncodeDefinition(Many(4000), &t, &err)) << err;
    return t;
  }();
  ASSERT_GT(text.size(), size_t{3} << 20);
  const size_t middle = text.find("\"uid\": \"u10500\"");  // resource 1500
  const std::string deep = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
  struct Row {
    std::string name;
    std::string text;
  };
  std::vector<Row> rows = {
      {"as written", text},
      {"compact, on one line", ReplaceAll(ReplaceAll(text, "\n", ""), "    ", "")},
      {"indented with tabs", ReplaceAll(text, "    ", "\t")},
      {"empty list", Replace(text, "", "\"resources\": [", "\"resources\": [], \"x\": [")},
      {"null list", Replace(text, "", "\"resources\": [", "\"resources\": null, \"x\": [")},
      {"list of the wrong kind", Replace(text, "", "\"resources\": [", "\"resources\": 7, \"x\": [")},
      {"null element", Replace(text, "\"uid\": \"u7000\"", ",\n        {", ",\n        null,\n        {")},
      {"number element", Replace(text, "\"uid\": \"u7000\"", ",\n        {", ",\n        12,\n        {")},
      {"wrong kind in the middle", Replace(text, "\"uid\": \"u10500\"", "\"length\": 1500000", "\"length\": \"x\"")},
      {"fraction for an integer", Replace(text, "\"uid\": \"u10500\"", "\"length\": 1500000", "\"length\": 1.5")},
      {"uid a number", Replace(text, "\"uid\": \"u20993\"", "\"uid\": \"u20993\"", "\"uid\": 5")},
      {"attributes an object", Replace(text, "\"uid\": \"u14014\"", "\"attributes\": [", "\"attributes\": {}, \"a\": [")},
      {"bad time stamp", Replace(text, "\"uid\": \"u3500\"", "\"issueDate\": \"", "\"issueDate\": \"x")},
      {"unknown member", Replace(text, "\"uid\": \"u7007\"", "\"state\":", "\"zzz\": {\"a\": [1, {}]}, \"state\":")},
      {"unknown members that look like cuts",
       ReplaceAll(text, "\"state\": \"active\"", "\"state\": \"active\", \"x\": [1,\n        {\"y\": 2}]")},
      {"a cut-like line closing early",
       Replace(text, "\"uid\": \"u10500\"", "\"state\": \"active\"", "\"state\": \"active\", \"x\": [1\n        ]")},
      {"odd member names", ReplaceAll(ReplaceAll(text, "\"title\":", "\"TITLE\":"), "\"url\":", "\"\\u0075rl\":")},
      {"duplicate members", ReplaceAll(text, "\"state\": \"active\"", "\"state\": \"a\", \"state\": \"b\"")},
      {"raw line feed in a string", Replace(text, "\"uid\": \"u10500\"", "\"state\": \"active\"", "\"state\": \"act\n        {ive\"")},
      {"too deep inside a resource", Replace(text, "\"uid\": \"u10500\"", "\"state\":", "\"x\": " + deep + ", \"state\":")},
      {"missing comma", Replace(text, "\"uid\": \"u14000\"", ",\n        {", "\n        {")},
      {"extra comma", Replace(text, "\"uid\": \"u14000\"", ",\n        {", ",,\n        {")},
      {"list never closed", text.substr(0, text.rfind("],\n    \"custom\""))},
      {"second resource list replaces", Replace(text, "", "\"custom\":", "\"resources\": [{\"title\": \"z\"}], \"custom\":")},
      {"trailing text", text + " x"},
  };
  // Cut short anywhere: at a piece's edge, inside a string, after a comma.
  for (size_t at : {middle, middle + 3, text.size() / 2, text.size() / 3 + 1, text.size() - 40,
                    text.size() - 1}) {
    rows.push_back({"truncated at " + std::to_string(at), text.substr(0, at)});
  }
  for (const Row& row : rows) {
    const Read one = ReadWith(row.text, 1);
    const Read many = ReadWith(row.text, kThreads);
    EXPECT_EQ(many.ok, one.ok) << row.name;
    EXPECT_EQ(many.err, one.err) << row.name;
    EXPECT_TRUE(many.encoded == one.encoded) << row.name;
  }
  // The rows above that must read, and those that must fail, do.
  EXPECT_TRUE(ReadWith(rows[0].text, kThreads).ok);
  EXPECT_TRUE(ReadWith(rows[14].text, kThreads).ok) << rows[14].name;
  EXPECT_FALSE(ReadWith(rows[8].text, kThreads).ok) << rows[8].name;
  Vendrel v;
  std::string err;
  ASSERT_TRUE(DecodeDefinition(text, &v, &err, kThreads)) << err;
  ASSERT_TRUE(v.Resources.has_value());
  EXPECT_EQ(v.Resources->size(), 4000u);
  EXPECT_EQ((*v.Resources)[3999].Uid, "u27993");
}

}  // namespace
}  // namespace vendrel
