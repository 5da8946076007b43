// The JSON code's parallel paths against the plain ones: writing a long resource list in
// chunks on threads, checking it on threads, and reading it in pieces on threads, must give
// the text, the definition and the failure (offset included) of one thread, on a table of
// definitions that includes hostile ones; and the long list must actually be cut into
// pieces for the threads.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/same_text.h"
#include "support/switches.h"
#include "vendrel/formats/compact.h"
#include "vendrel/base/fast_paths.h"
#include "vendrel/formats/json.h"

namespace vendrel {
namespace {

using testing_support::SameText;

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

// The resources of a vector served as a ResourceSource, telling whether any of them was
// fetched on a thread other than the one that made the source, and the last one fetched.
class WatchedSource : public ResourceSource {
 public:
  explicit WatchedSource(const std::vector<Resource>& list)
      : list_(list), owner_(std::this_thread::get_id()) {}
  size_t size() const override { return list_.size(); }
  const Resource& At(size_t i, Resource*) const override {
    if (std::this_thread::get_id() != owner_) elsewhere_ = true;
    size_t seen = highest_.load();
    while (i + 1 > seen && !highest_.compare_exchange_weak(seen, i + 1)) {
    }
    return list_[i];
  }
  bool fetched_elsewhere() const { return elsewhere_; }
  // One past the highest index fetched (0: none).
  size_t fetched_to() const { return highest_; }

 private:
  const std::vector<Resource>& list_;
  const std::thread::id owner_;
  mutable std::atomic<bool> elsewhere_{false};
  mutable std::atomic<size_t> highest_{0};
};

struct Written {
  bool ok = false;
  std::string text;
  std::string err;
  size_t pieces = 0;
  bool sink_elsewhere = false;  // the sink was called on another thread than the caller's
  bool fetched_elsewhere = false;  // a resource was fetched on another thread
};

// WriteDefinition of `v` with its list served by a WatchedSource when `watched`.
Written Write(const Vendrel& v, size_t workers, bool watched = false) {
  Written w;
  const std::thread::id caller = std::this_thread::get_id();
  Vendrel present;
  if (watched) {
    present = v;
    if (present.Resources) present.Resources->clear();  // says only that the list is there
  }
  const std::vector<Resource> none;
  const WatchedSource source(v.Resources ? *v.Resources : none);
  w.ok = WriteDefinition(
      watched ? present : v,
      [&](std::string_view piece, std::string*) {
        if (std::this_thread::get_id() != caller) w.sink_elsewhere = true;
        ++w.pieces;
        w.text.append(piece);
        return true;
      },
      &w.err, workers, watched ? &source : nullptr);
  w.fetched_elsewhere = source.fetched_elsewhere();
  return w;
}

TEST(JsonParallelWrite, SameTextAndFailureAsOneThread) {
  const testing_support::FastPathsForced on;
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
    const Written watched = Write(v, kThreads, true);
    // With the switch off, the list is encoded on the caller's thread, to the same text.
    Written plain;
    {
      const testing_support::FastPathsForced off(SlowBit(FastPath::kEncodeInChunks));
      plain = Write(v, kThreads, true);
    }
    EXPECT_FALSE(plain.fetched_elsewhere) << row.name;
    EXPECT_EQ(plain.ok, whole_ok) << row.name;
    EXPECT_EQ(plain.err, whole_err) << row.name;
    if (whole_ok) {
      EXPECT_TRUE(plain.text == whole) << row.name;
    }
    EXPECT_EQ(whole_ok, row.bad < 0) << row.name;
    // Chunks are encoded on threads from two chunks' worth of resources on; the sink is
    // called on the caller's thread only.
    EXPECT_EQ(watched.fetched_elsewhere, row.resources >= 1024) << row.name;
    EXPECT_FALSE(many.sink_elsewhere) << row.name;
    EXPECT_FALSE(watched.sink_elsewhere) << row.name;
    EXPECT_EQ(watched.ok, whole_ok) << row.name;
    EXPECT_EQ(watched.err, whole_err) << row.name;
    EXPECT_EQ(one.ok, whole_ok) << row.name;
    EXPECT_EQ(many.ok, whole_ok) << row.name;
    EXPECT_EQ(one.err, whole_err) << row.name;
    EXPECT_EQ(many.err, whole_err) << row.name;
    if (whole_ok) {
      EXPECT_TRUE(testing_support::SameText(one.text, whole))
          << row.name;  // no diff of megabytes on failure
      EXPECT_TRUE(testing_support::SameText(many.text, whole)) << row.name;
      EXPECT_TRUE(testing_support::SameText(watched.text, whole)) << row.name;
      // Pieces of at most 1 MiB: a text of several MiB comes in several.
      EXPECT_GE(many.pieces, whole.size() >> 20) << row.name;
    }
    std::string check_one, check_many;
    EXPECT_EQ(CheckEncodable(v, &check_one, 1), whole_ok) << row.name;
    EXPECT_EQ(CheckEncodable(v, &check_many, kThreads), whole_ok) << row.name;
    EXPECT_EQ(check_many, check_one) << row.name;
  }
}

// A sink that refuses a piece stops the writing with its failure: nothing more is offered,
// the text so far is the start of the whole one, and the chunks on threads stop a few chunks
// past the refusal instead of running to the end of the list.
TEST(JsonParallelWrite, RefusedPieceStopsTheText) {
  const Vendrel v = Many(40000);
  std::string whole, whole_err;
  ASSERT_TRUE(EncodeDefinition(v, &whole, &whole_err));
  Vendrel present = v;
  present.Resources->clear();
  struct Row {
    const char* name;
    size_t workers;
    size_t refused;  // the piece refused, from 1
  };
  const Row rows[] = {
      {"first piece, one thread", 1, 1}, {"third piece, one thread", 1, 3},
      {"first piece, on threads", kThreads, 1}, {"third piece, on threads", kThreads, 3},
      {"tenth piece, on threads", kThreads, 10},
  };
  for (const Row& row : rows) {
    const WatchedSource source(*v.Resources);
    std::string text, err;
    size_t calls = 0;
    const bool ok = WriteDefinition(
        present,
        [&](std::string_view piece, std::string* sink_err) {
          if (++calls == row.refused) {
            *sink_err = "disk full";
            return false;
          }
          text.append(piece);
          return true;
        },
        &err, row.workers, &source);
    EXPECT_FALSE(ok) << row.name;
    EXPECT_EQ(err, "disk full") << row.name;
    EXPECT_EQ(calls, row.refused) << row.name;
    // The text so far is the start of the whole one.
    ASSERT_LT(text.size(), whole.size()) << row.name;
    EXPECT_TRUE(whole.compare(0, text.size(), text) == 0) << row.name;
    EXPECT_LT(source.fetched_to(), v.Resources->size() / 2) << row.name;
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
    EXPECT_TRUE(testing_support::SameText(many.encoded, one.encoded)) << row.name;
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

// The stretches of text a decode tells of: each reader tells of contiguous stretches, the
// next beginning where the last ended, so the stretches whose start is no other's end are
// the starts of the readers' pieces.
struct Stretches {
  std::mutex mu;
  std::vector<std::pair<const char*, const char*>> told;
  bool on_caller = false;  // one was told of on the calling thread
  std::thread::id caller = std::this_thread::get_id();

  size_t Pieces() {
    std::set<const char*> ends;
    for (const auto& [from, to] : told) ends.insert(to);
    size_t starts = 0;
    for (const auto& [from, to] : told) starts += ends.count(from) == 0;
    return starts;
  }
};

// A long list given more than one worker is cut into pieces handed to workers started for
// them (none read on the caller's thread), and decodes as one reader decodes it: the same
// definition, packed list and checked list. With one worker it is read as one piece on the
// caller's thread. What the scheduler does with the threads is not looked at: on one CPU
// the pieces are the same.
TEST(JsonParallelRead, ALongListIsReadInPiecesOnThreads) {
  const testing_support::FastPathsForced on;
  const std::string text = [] {
    std::string t, err;
    EXPECT_TRUE(EncodeDefinition(Many(8000), &t, &err)) << err;
    return t;
  }();
  ASSERT_GT(text.size(), size_t{6} << 20);  // pieces of more than 1 MiB each on 4 threads
  // Each decode gives what it read in one text: the definition written again, with the packed
  // list unpacked into it, or the checked fields of every resource.
  using Decode =
      std::function<bool(size_t workers, const TextPassed*, std::string* read, std::string* err)>;
  auto encoded = [](const Vendrel& v) {
    std::string t, err;
    return EncodeDefinition(v, &t, &err) ? t : "not encodable: " + err;
  };
  struct Row {
    const char* name;
    Decode decode;
  };
  const Row rows[] = {
      {"definition",
       [&](size_t workers, const TextPassed* passed, std::string* read, std::string* err) {
         Vendrel v;
         if (!DecodeDefinition(text, &v, err, workers, passed)) return false;
         *read = encoded(v);
         return true;
       }},
      {"packed",
       [&](size_t workers, const TextPassed* passed, std::string* read, std::string* err) {
         Vendrel v;
         PackedList list;
         if (!DecodePackedDefinition(text, &v, &list, err, workers, passed)) return false;
         EXPECT_FALSE(v.Resources.has_value());
         if (list.entries) {
           v.Resources.emplace();
           for (const PackedEntry& e : *list.entries) {
             Resource& r = v.Resources->emplace_back();
             if (e.full) {
               r = *e.full;
             } else {
               e.packed.form->Unpack(e.packed, &r);
             }
           }
         }
         *read = encoded(v);
         return true;
       }},
      {"checked",
       [&](size_t workers, const TextPassed* passed, std::string* read, std::string* err) {
         List<CheckedResource> list;
         if (!DecodeCheckedResources(text, &list, err, workers, passed)) return false;
         if (!list) {
           *read = "absent";
           return true;
         }
         for (const CheckedResource& c : *list) {
           *read += c.DocumentName + '\t' + c.Url + '\t' + std::to_string(c.Length) + '\t' +
                    c.HashValue + '\t' + std::to_string(c.Expires.unix_seconds) + '.' +
                    std::to_string(c.Expires.nanos) + '.' +
                    std::to_string(c.Expires.offset_seconds) + '\t' +
                    std::to_string(c.HasRecordCount) + c.RecordCount + '\n';
         }
         return true;
       }},
  };
  for (const Row& row : rows) {
    std::string one_read;
    // The last round has the switch read_in_pieces off: one reader on the caller's thread.
    for (size_t workers : {size_t{1}, size_t{4}, size_t{0}}) {
      const testing_support::FastPathsForced forced(
          workers == 0 ? SlowBit(FastPath::kReadInPieces) : 0);
      const bool plain = workers <= 1;
      if (workers == 0) workers = 4;
      SCOPED_TRACE(std::string(row.name) + ", workers " + std::to_string(workers) +
                   (plain ? ", one reader" : ""));
      Stretches stretches;
      const TextPassed passed = [&](const char* from, const char* to) {
        std::lock_guard<std::mutex> lock(stretches.mu);
        stretches.told.emplace_back(from, to);
        if (std::this_thread::get_id() == stretches.caller) stretches.on_caller = true;
      };
      std::string read, err;
      const uint64_t before = FastPathTaken(FastPath::kReadInPieces);
      ASSERT_TRUE(row.decode(workers, &passed, &read, &err)) << err;
      EXPECT_EQ(FastPathTaken(FastPath::kReadInPieces) - before, plain ? 0u : 1u);
      ASSERT_FALSE(stretches.told.empty());
      for (const auto& [from, to] : stretches.told) {
        ASSERT_TRUE(from >= text.data() && from < to && to <= text.data() + text.size());
      }
      if (plain) {
        EXPECT_EQ(stretches.Pieces(), 1u);
        EXPECT_TRUE(stretches.on_caller);
        if (one_read.empty()) {
          one_read = read;
        } else {
          EXPECT_TRUE(SameText(read, one_read));
        }
      } else {
        // 4 workers over more than 6 MiB: 4 pieces of more than the 1 MiB a piece must have.
        EXPECT_EQ(stretches.Pieces(), 4u);
        EXPECT_FALSE(stretches.on_caller);
        EXPECT_TRUE(SameText(read, one_read));
      }
    }
  }
}

}  // namespace
}  // namespace vendrel
