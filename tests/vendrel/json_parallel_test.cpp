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

TEST(JsonParallelWrite, SameTextAndFailureAsOneThread) {
  struct Row {
    const char* name;
    size_t resources;
    long bad;  // index of a resource given a year past 9999, or -1
  };
  const Row rows[] = {
      {"none", 0, -1},           {"short list", 10, -1},       {"just below chunks", 511, -1},
      {"two chunks", 512, -1},   {"many chunks", 5000, -1},    {"bad in first", 5000, 0},
      {"bad in middle", 5000, 2600}, {"bad last", 5000, 4999}, {"bad at a chunk edge", 5000, 256},
  };
  for (const Row& row : rows) {
    Vendrel v = Many(row.resources);
    if (row.bad >= 0) (*v.Resources)[static_cast<size_t>(row.bad)].Modified = Stamp(253402300800);
    std::string whole, whole_err;
    const bool whole_ok = EncodeDefinition(v, &whole, &whole_err);
    const Written one = Write(v, 1);
    const Written many = Write(v, kThreads);
    EXPECT_EQ(whole_ok, row.bad < 0) << row.name;
    EXPECT_EQ(one.ok, whole_ok) << row.name;
    EXPECT_EQ(many.ok, whole_ok) << row.name;
    EXPECT_EQ(one.err, whole_err) << row.name;
    EXPECT_EQ(many.err, whole_err) << row.name;
    if (whole_ok) {
      EXPECT_EQ(one.text, whole) << row.name;
      EXPECT_EQ(many.text, whole) << row.name;
    }
    std::string check_one, check_many;
    EXPECT_EQ(CheckEncodable(v, &check_one, 1), whole_ok) << row.name;
    EXPECT_EQ(CheckEncodable(v, &check_many, kThreads), whole_ok) << row.name;
    EXPECT_EQ(check_many, check_one) << row.name;
  }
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

}  // namespace
}  // namespace vendrel
