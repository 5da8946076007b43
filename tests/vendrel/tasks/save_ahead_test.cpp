// Writing a definition ahead while its resources are placed: whatever the placements, the file
// holds exactly the text the save writes without writing ahead, and the text is written ahead
// as far as the placements allow.
#include "vendrel/tasks/save_ahead.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/run.h"
#include "support/same_text.h"
#include "vendrel/formats/compact.h"
#include "vendrel/formats/definition_file.h"
#include "vendrel/formats/json.h"
#include "vendrel/formats/keyindex.h"
#include "vendrel/formats/matchkey.h"
#include "vendrel/formats/placer.h"
#include "vendrel/durable/safefile.h"
#include "vendrel/base/thread_start.h"
#include "vendrel/base/timestamp.h"

namespace vendrel {
namespace {

using testing_support::GeneratedResource;
using testing_support::ReadFile;
using testing_support::TempDir;

// Installed as the thread start hook for the second pass over the table: returning false refuses
// the start, so those rows must end with nothing written ahead and still the same text in the
// file.
bool RefuseStart() { return false; }

// The same number gives the same name, which is how the rows below replace: placing Name(5) a
// second time is meant to hit the resource already placed under it.
std::string Name(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "f%d.txt", i);
  return name;
}

// Places resources through `placer`, packed where `form` fits them, telling `ahead`.
class Placing {
 public:
  Placing(ResourcePlacer& placer, const CompactForm& form, SaveAhead& ahead)
      : placer_(placer), form_(form), ahead_(ahead) {}

  // Both branches end in a position, known only once the placer has decided it, so `ahead_` is
  // told last. The resource is moved only where Pack refused it; the packed branch still needs it
  // whole for its match key. What was replaced is of no interest here and is dropped.
  void Place(Resource r) {
    CompactResource c;
    Placement placement;
    if (form_.Pack(r, &c)) {
      Resource replaced;
      placement = placer_.Place(&c, KeyIndex::Hash(MatchKey(r)), &replaced);
    } else {
      placement = placer_.Place(std::move(r));
    }
    ahead_.Placed(placement.position);
  }

 private:
  ResourcePlacer& placer_;
  const CompactForm& form_;
  SaveAhead& ahead_;
};

TEST(SaveAhead, WritesTheSavesTextAheadAsFarAsThePlacementsAllow) {
  const CompactForm form(GeneratedResource("model", 0));
  constexpr size_t kChunk = SaveAhead::kChunk;
  const struct Row {
    const char* name;
    int loaded;  // resources the list holds before the run
    std::function<void(Placing&, Vendrel&)> run;
    // Bounds for the pass with threads only; without threads both are taken as 0. They are given
    // in chunks because only whole chunks are written ahead.
    size_t least, most;  // resources written ahead
  } rows[] = {
      {"a new list, appended to", 0,
       [](Placing& p, Vendrel&) {
         for (int i = 0; i < 3000; ++i) p.Place(GeneratedResource(Name(i), i));
       },
       kChunk, 5 * kChunk},
      {"some resources held in full", 0,
       [](Placing& p, Vendrel&) {
         for (int i = 0; i < 3000; ++i) {
           Resource r = GeneratedResource(Name(i), i);
           if (i % 7 == 0) r.Author = "by hand";  // fits no form
           p.Place(std::move(r));
         }
       },
       kChunk, 5 * kChunk},
      {"fewer resources than a chunk", 0,
       [](Placing& p, Vendrel&) {
         for (int i = 0; i < 300; ++i) p.Place(GeneratedResource(Name(i), i));
       },
       0, 0},
      {"a resource written ahead replaced by a later one", 0,
       [](Placing& p, Vendrel&) {
         for (int i = 0; i < 3000; ++i) p.Place(GeneratedResource(Name(i), i));
         // This hits the sixth resource, whose text may already be in the file, so the row expects
         // none of the text ahead to count.
         p.Place(GeneratedResource(Name(5), 9999));
       },
       0, 0},
      {"a resource not yet handed over replaced", 0,
       [](Placing& p, Vendrel&) {
         for (int i = 0; i < 3000; ++i) p.Place(GeneratedResource(Name(i), i));
         // Ten from the end of 3000, so the chunks already written do not hold it and stay good.
         p.Place(GeneratedResource(Name(2990), 9999));
       },
       kChunk, 5 * kChunk},
      {"a list replaced in order", 2000,
       [](Placing& p, Vendrel&) {
         // The added 5000 makes each resource differ from the loaded one of the same name, so text
         // taken from the old list would show in the comparison.
         for (int i = 0; i < 2000; ++i) p.Place(GeneratedResource(Name(i), i + 5000));
       },
       kChunk, 3 * kChunk},
      {"a list replaced in order but for one resource", 2000,
       [](Placing& p, Vendrel&) {
         for (int i = 0; i < 2000; ++i) {
           // Resource 700 is never placed, so only whole chunks below it can go ahead. The
           // expected single chunk ties this number to kChunk: a chunk of more than 700 would
           // leave nothing to write.
           if (i != 700) p.Place(GeneratedResource(Name(i), i + 5000));
         }
       },
       kChunk, kChunk},
      {"a list whose first resource stays", 2000,
       [](Placing& p, Vendrel&) {
         for (int i = 1; i < 2000; ++i) p.Place(GeneratedResource(Name(i), i + 5000));
       },
       0, 0},
      {"a member before the list changed after the walk", 0,
       [](Placing& p, Vendrel& v) {
         for (int i = 0; i < 3000; ++i) p.Place(GeneratedResource(Name(i), i));
         // No placement tells of this change; Finish has to find it and report 0.
         v.Title = "changed";
       },
       0, 0},
  };
  for (const bool threads : {true, false}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.name) + (threads ? "" : ", no threads to be had"));
      TempDir dir;
      const std::string path = dir / "out.json";
      Vendrel v = NewVendrel();
      // The list must exist before the loop pushes into it, and rows that load nothing start from
      // an empty one.
      v.Resources.emplace();
      for (int i = 0; i < row.loaded; ++i) v.Resources->push_back(GeneratedResource(Name(i), i));
      ResourcePlacer placer(v);
      SafeFileWriter file;
      std::string err;
      ASSERT_TRUE(file.Open(path, 0644, &err)) << err;
      size_t written = 0;
      {
        if (!threads) SetThreadStartHook(RefuseStart);
        SaveAhead ahead(v, file, placer, 3);
        // Cleared right after the constructor, so the refusal covers only the starts made there
        // and not the save further down.
        SetThreadStartHook(nullptr);
        Placing placing(placer, form, ahead);
        row.run(placing, v);
        ASSERT_TRUE(ahead.Finish(&written, &err)) << err;
      }
      // `written` tells the save how many resources the file already holds; a wrong count would
      // show as repeated or lost text below.
      ASSERT_TRUE(SaveDefinition(v, file, path, 4, &placer, written));
      std::string want;
      ASSERT_TRUE(WriteDefinition(
          v, [&want](std::string_view piece, std::string*) { want.append(piece); return true; },
          &err, 1, &placer))
          << err;
      EXPECT_TRUE(testing_support::SameText(ReadFile(path), want));
      EXPECT_EQ(written % SaveAhead::kChunk, 0u);
      EXPECT_GE(written, threads ? row.least : 0);
      EXPECT_LE(written, threads ? row.most : 0);
    }
  }
}

TEST(SaveAhead, WritesNothingAheadWhenTurnedOff) {
  const CompactForm form(GeneratedResource("model", 0));
  TempDir dir;
  const std::string path = dir / "out.json";
  Vendrel v = NewVendrel();
  ResourcePlacer placer(v);
  SafeFileWriter file;
  std::string err;
  ASSERT_TRUE(file.Open(path, 0644, &err)) << err;
  SetWriteAhead(false);
  // Starts at 1 so that the check for 0 proves Finish stored a count.
  size_t written = 1;
  {
    SaveAhead ahead(v, file, placer, 3);
    Placing placing(placer, form, ahead);
    for (int i = 0; i < 3000; ++i) placing.Place(GeneratedResource(Name(i), i));
    ASSERT_TRUE(ahead.Finish(&written, &err)) << err;
  }
  SetWriteAhead(true);
  EXPECT_EQ(written, 0u);
  ASSERT_TRUE(SaveDefinition(v, file, path, 4, &placer, written));
  std::string want;
  ASSERT_TRUE(WriteDefinition(
      v, [&want](std::string_view piece, std::string*) { want.append(piece); return true; },
      &err, 1, &placer));
  EXPECT_TRUE(testing_support::SameText(ReadFile(path), want));
}

// A resource that cannot be encoded, in a chunk written ahead: writing ahead stops and the
// file is emptied, and the save meets the failure, reports it, and leaves the old file.
TEST(SaveAhead, AFailureToEncodeAheadLeavesTheFailureToTheSave) {
  const CompactForm form(GeneratedResource("model", 0));
  TempDir dir;
  const std::string path = dir / "out.json";
  testing_support::WriteFile(path, "old text");
  Vendrel v = NewVendrel();
  v.Resources.emplace();
  ResourcePlacer placer(v);
  SafeFileWriter file;
  std::string err;
  ASSERT_TRUE(file.Open(path, 0644, &err)) << err;
  size_t written = 1;
  {
    SaveAhead ahead(v, file, placer, 3);
    Placing placing(placer, form, ahead);
    for (int i = 0; i < 3000; ++i) {
      Resource r = GeneratedResource(Name(i), i);
      // The first second of year 10000, one past the last year the encoder takes. Resource 600 is
      // far enough from the end for its chunk to be reached ahead.
      if (i == 600) r.Expires.unix_seconds = DaysFromCivil(10000, 1, 1) * 86400;
      placing.Place(std::move(r));
    }
    // Finish succeeds in spite of the failed encoding: the only sign here is the count of 0.
    ASSERT_TRUE(ahead.Finish(&written, &err)) << err;
  }
  EXPECT_EQ(written, 0u);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(SaveDefinition(v, file, path, 4, &placer, written));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "json: time stamp year 10000 is outside the range [0,9999]\n");
  EXPECT_EQ(ReadFile(path), "old text");
}

}  // namespace
}  // namespace vendrel
