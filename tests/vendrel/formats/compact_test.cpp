// Packed resources: packing only what unpacks to itself, a placer holding packed and full
// resources side by side, and the definition written from it.
#include "vendrel/formats/compact.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/same_text.h"
#include "support/switches.h"
#include "vendrel/formats/json.h"
#include "vendrel/formats/keyindex.h"
#include "vendrel/formats/matchkey.h"
#include "vendrel/formats/placer.h"

namespace vendrel {
namespace {

using testing_support::PlaceByScan;

Resource Described(const std::string& name, int serial) {
  return testing_support::GeneratedResource(name, serial);
}

std::string Text(const Resource& r) {
  Vendrel v;
  v.Resources.emplace(1, r);
  std::string text, err;
  EXPECT_TRUE(EncodeDefinition(v, &text, &err)) << err;
  return text;
}

TEST(CompactForm, PacksExactlyWhatUnpacksToItself) {
  const CompactForm form(Described("model", 1));
  struct Row {
    const char* what;
    std::function<void(Resource&)> change;
    bool packs;
  };
  const Row rows[] = {
      {"as described", [](Resource&) {}, true},
      {"a name with blanks and UTF-8", [](Resource& r) {
         r.Title = r.DocumentName = "a b \xc3\xa9.txt";
         r.Url = "file://" + r.DocumentName;
       }, true},
      {"a long name", [](Resource& r) {
         r.Title = r.DocumentName = std::string(300, 'n');
         r.Url = "file://" + r.DocumentName;
       }, true},
      {"a count of zero", [](Resource& r) { (*r.Attributes)[0].Value = "0"; }, true},
      {"the largest count", [](Resource& r) { (*r.Attributes)[0].Value = "9223372036854775807"; },
       true},
      {"times of any zone", [](Resource& r) { r.Expires = Timestamp{-62135596800, 5, -3600}; },
       true},
      {"title not the name", [](Resource& r) { r.Title = "other"; }, false},
      {"a path titled by its last element", [](Resource& r) {
         r.DocumentName = "st1/y1/obs_01.csv";
         r.Title = "obs_01.csv";
         r.Url = "file://" + r.DocumentName;
       }, true},
      {"a path ending in a separator, titled empty", [](Resource& r) {
         r.DocumentName = "st1/";
         r.Title = "";
         r.Url = "file://" + r.DocumentName;
       }, true},
      {"a path titled by another element", [](Resource& r) {
         r.DocumentName = "st1/y1/obs_01.csv";
         r.Title = "y1";
         r.Url = "file://" + r.DocumentName;
       }, false},
      {"a path titled by its last element and separator", [](Resource& r) {
         r.DocumentName = "st1/obs_01.csv";
         r.Title = "/obs_01.csv";
         r.Url = "file://" + r.DocumentName;
       }, false},
      {"a name without separator titled by a part of it", [](Resource& r) {
         r.DocumentName = "obs_01.csv";
         r.Title = "01.csv";
         r.Url = "file://" + r.DocumentName;
       }, false},
      {"url of another name", [](Resource& r) { r.Url = "file://other"; }, false},
      {"url of another scheme", [](Resource& r) { r.Url = "http://" + r.DocumentName; }, false},
      {"url with a longer name", [](Resource& r) { r.Url += "x"; }, false},
      {"identifier in upper case", [](Resource& r) { r.Uid[0] = 'A'; }, false},
      {"identifier without dashes", [](Resource& r) {
         r.Uid = "0000000100000000000000000000000a";
       }, false},
      {"identifier with dashes misplaced", [](Resource& r) { std::swap(r.Uid[8], r.Uid[9]); },
       false},
      {"identifier too long", [](Resource& r) { r.Uid += "0"; }, false},
      {"identifier empty", [](Resource& r) { r.Uid.clear(); }, false},
      {"digest in upper case", [](Resource& r) { r.Hash.Value[1] = 'F'; }, false},
      {"digest too short", [](Resource& r) { r.Hash.Value.pop_back(); }, false},
      {"digest absent", [](Resource& r) { r.Hash.Value.clear(); }, false},
      {"another algorithm", [](Resource& r) { r.Hash.Algo = "SHA512"; }, false},
      {"signed", [](Resource& r) { r.Hash.Signed = true; }, false},
      {"another state", [](Resource& r) { r.State = "inactive"; }, false},
      {"an author", [](Resource& r) { r.Author = "me"; }, false},
      {"a description", [](Resource& r) { r.Description = "d"; }, false},
      {"a version", [](Resource& r) { r.Version = "1"; }, false},
      {"a content type", [](Resource& r) { r.Content_Type = "text/plain"; }, false},
      {"another encoding", [](Resource& r) { r.Encoding = "latin1"; }, false},
      {"a compression", [](Resource& r) { r.Compression = "gzip"; }, false},
      {"an encryption", [](Resource& r) { r.Encryption = "aes"; }, false},
      {"count with a leading zero", [](Resource& r) { (*r.Attributes)[0].Value = "07"; }, false},
      {"count with a sign", [](Resource& r) { (*r.Attributes)[0].Value = "+7"; }, false},
      {"negative count", [](Resource& r) { (*r.Attributes)[0].Value = "-7"; }, false},
      {"negative zero", [](Resource& r) { (*r.Attributes)[0].Value = "-0"; }, false},
      {"zero with a plus", [](Resource& r) { (*r.Attributes)[0].Value = "+0"; }, false},
      {"one with a plus", [](Resource& r) { (*r.Attributes)[0].Value = "+1"; }, false},
      {"one with a leading zero", [](Resource& r) { (*r.Attributes)[0].Value = "01"; }, false},
      {"count with a blank", [](Resource& r) { (*r.Attributes)[0].Value = " 1"; }, false},
      {"count beyond 64 bits", [](Resource& r) {
         (*r.Attributes)[0].Value = "9223372036854775808";
       }, false},
      {"count empty", [](Resource& r) { (*r.Attributes)[0].Value.clear(); }, false},
      {"count not a number", [](Resource& r) { (*r.Attributes)[0].Value = "7a"; }, false},
      {"another attribute", [](Resource& r) { (*r.Attributes)[0].Name = "rows"; }, false},
      {"two attributes", [](Resource& r) { r.Attributes->push_back(r.Attributes->front()); },
       false},
      {"no attributes", [](Resource& r) { r.Attributes->clear(); }, false},
      {"attributes absent", [](Resource& r) { r.Attributes.reset(); }, false},
  };
  for (const Row& row : rows) {
    Resource r = Described("f.txt", 42);
    row.change(r);
    CompactResource c;
    EXPECT_EQ(form.Pack(r, &c), row.packs) << row.what;
    if (!row.packs) continue;
    // Unpacked into a resource that held something else, it is the resource again.
    Resource back = Described("leftover with a long name, well past the short form", 9);
    back.Attributes->push_back(back.Attributes->front());
    back.Author = "someone";
    form.Unpack(c, &back);
    EXPECT_EQ(Text(back), Text(r)) << row.what;
  }

  // A model without exactly one attribute admits nothing.
  Resource bare = Described("model", 1);
  bare.Attributes.reset();
  CompactResource c;
  EXPECT_FALSE(CompactForm(bare).Pack(bare, &c));
}

std::string Written(const Vendrel& v, const ResourceSource* source, size_t workers) {
  std::string text, err;
  const JsonSink append = [&text](std::string_view piece, std::string*) {
    text.append(piece);
    return true;
  };
  const bool ok = WriteDefinition(v, append, &err, workers, source);
  EXPECT_TRUE(ok) << err;
  return text;
}

// Names of the kinds a match key is made of: plain, holding what looks like a key's length
// prefix or a URL, and beyond ASCII (all valid UTF-8, as the plain scan wants).
std::string ModelName(unsigned k) {
  static const char* const kStems[] = {"f", "1:f", "file://f", "caf\xc3\xa9"};
  return kStems[k % 4] + std::to_string(k / 4);
}

// Runs of packed and full placements, most of them meeting an entry with their key, over a
// list that was there before (with a duplicate key and resources of another form; held in
// the definition, or read packed): after
// each run the placer's list is the plain scan's, and the definition written from the
// placer, on one thread or in chunks on several, is the text of the plain list. Each placement
// says where it went and, as the scan finds, whether it replaced an entry placed in the round.
TEST(ResourcePlacer, PackedAndFullResourcesKeepTheOrderOfOnePlacementRule) {
  const CompactForm form(Described("model", 0));
  std::mt19937 random(1515);
  int serial = 0;
  for (int round = 0; round < 6; ++round) {
    Vendrel v;
    if (round % 3 != 0) {
      v.Resources.emplace();
      for (int i = 0; i < 40; ++i) {
        Resource r = Described("f" + std::to_string(i % 30), ++serial);
        if (i % 4 == 0) r.Author = "not of the form";
        v.Resources->push_back(r);
      }
    }
    List<Resource> expected = v.Resources;
    std::vector<bool> placed(expected ? expected->size() : 0, false);  // in this round
    // In some rounds the list is one read packed, as a run over an existing output has it.
    std::optional<ResourcePlacer> made;
    if (round % 3 == 2) {
      PackedList loaded;
      loaded.entries.emplace();
      for (const Resource& r : *v.Resources) {
        PackedEntry& e = loaded.entries->emplace_back();
        if (!form.Pack(r, &e.packed)) e.full = std::make_unique<Resource>(r);
      }
      v.Resources.reset();
      made.emplace(v, std::move(loaded));
    } else {
      made.emplace(v);
    }
    ResourcePlacer& placer = *made;
    // Enough distinct names in the last rounds for the chunked writer.
    const int names = round < 3 ? 60 : 1500;
    for (int n = 0; n < 3000; ++n) {
      Resource r = Described(ModelName(random() % names), ++serial);
      const bool full = random() % 4 == 0;
      if (full) r.Author = "placed in full";
      size_t at = 0;
      const size_t count = expected ? expected->size() : 0;
      while (at < count && MatchKey((*expected)[at]) != MatchKey(r)) ++at;
      const bool replaces_placed = at < count && placed[at];
      const std::string replaced_name = replaces_placed ? (*expected)[at].DocumentName : "";
      if (at == count) placed.push_back(false);
      placed[at] = true;
      PlaceByScan(&expected, r);
      Placement placement;
      if (full) {
        placement = placer.Place(r);
      } else {
        CompactResource c;
        ASSERT_TRUE(form.Pack(r, &c));
        Resource replaced;
        placement = placer.Place(&c, KeyIndex::Hash(MatchKey(r)), &replaced);
      }
      ASSERT_EQ(placement.position, at) << "round " << round << " placement " << n;
      ASSERT_EQ(placement.replaced_placed, replaces_placed)
          << "round " << round << " placement " << n;
      ASSERT_EQ(placement.replaced_name, replaced_name) << "round " << round << " placement " << n;
      ASSERT_TRUE(placer.Placed(at));
    }
    for (size_t i = 0; i < placed.size(); ++i) {
      ASSERT_EQ(placer.Placed(i), placed[i]) << "round " << round << " entry " << i;
    }
    ASSERT_EQ(placer.size(), expected->size()) << "round " << round;
    Resource scratch;
    for (size_t i = 0; i < expected->size(); ++i) {
      ASSERT_EQ(Text(placer.At(i, &scratch)), Text((*expected)[i])) << "round " << round
                                                                     << " entry " << i;
    }
    Vendrel plain = v;
    plain.Resources = expected;
    std::string want, err;
    ASSERT_TRUE(EncodeDefinition(plain, &want, &err)) << err;
    EXPECT_TRUE(testing_support::SameText(Written(v, &placer, 1), want)) << "round " << round;
    EXPECT_TRUE(testing_support::SameText(Written(v, &placer, 4), want)) << "round " << round;
    EXPECT_TRUE(CheckEncodable(v, &err, 4, &placer)) << err;
  }
  // Names that are not UTF-8 are matched in their written form, where every byte that is
  // not UTF-8 is U+FFFD: so these are two names.
  Vendrel v;
  ResourcePlacer placer(v);
  for (const char* name : {"\xff" "1", "\xef\xbf\xbd" "1", "\xfe" "1", "\xef\xbf\xbd" "2"}) {
    const Resource r = Described(name, ++serial);
    CompactResource c;
    ASSERT_TRUE(form.Pack(r, &c));
    Resource replaced;
    placer.Place(&c, KeyIndex::Hash(MatchKey(r)), &replaced);
  }
  ASSERT_EQ(placer.size(), 2u);
  Resource scratch;
  EXPECT_EQ(placer.At(0, &scratch).DocumentName, "\xfe" "1");  // the last of the first key
  EXPECT_EQ(placer.At(1, &scratch).DocumentName, "\xef\xbf\xbd" "2");
}

TEST(ResourcePlacer, PackedResourcesAreCheckedBeforeWriting) {
  const CompactForm form(Described("model", 0));
  for (const size_t workers : {size_t{1}, size_t{4}}) {
    Vendrel v;
    ResourcePlacer placer(v);
    std::string want;
    for (int i = 0; i < 40000; ++i) {
      Resource r = Described("f" + std::to_string(i), i);
      // One late resource cannot be written: its expiry lies in the year 10000.
      if (i == 39000) r.Expires = Timestamp{253402300800, 0, 0};
      CompactResource c;
      ASSERT_TRUE(form.Pack(r, &c));
      Resource replaced;
      placer.Place(&c, KeyIndex::Hash(MatchKey(r)), &replaced);
      if (i == 39000) {
        Vendrel one;
        one.Resources.emplace(1, r);
        ASSERT_FALSE(CheckEncodable(one, &want));
      }
    }
    std::string err;
    EXPECT_FALSE(CheckEncodable(v, &err, workers, &placer));
    EXPECT_EQ(err, want);
    EXPECT_NE(err, "");
  }
}

// Where two long texts first differ, with what follows there in each; empty when equal.
std::string FirstDifference(const std::string& a, const std::string& b) {
  if (a == b) return "";
  size_t at = 0;
  while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
  const size_t from = at < 200 ? 0 : at - 200;
  return "at " + std::to_string(at) + ":\n" + a.substr(from, 400) + "\n---\n" +
         b.substr(from, 400);
}

// A definition as generation writes it, with resources of two settings, some that no form
// fits and empty ones right after full ones, read packed on one thread and in pieces on
// eight: unpacked, it is the definition written, and the resources of a form are held packed.
TEST(PackedRead, ReadsTheDefinitionWrittenHoldingMostResourcesPacked) {
  const testing_support::FastPathsForced on;
  Vendrel v = NewVendrel();
  v.Resources.emplace();
  for (int i = 0; i < 6000; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "f%d.txt", i);
    Resource r = Described(name, i);
    if (i % 1000 >= 500) r.State = "inactive";
    if (i % 97 == 0) r.Author = "edited by hand";
    if (i % 101 == 0) r.Uid = "not an identifier";
    v.Resources->push_back(r);
    if (i % 97 == 0) v.Resources->emplace_back();
  }
  std::string written, err;
  ASSERT_TRUE(EncodeDefinition(v, &written, &err)) << err;
  // The text the full read gives back (the extension objects come back as generic values).
  Vendrel whole;
  ASSERT_TRUE(DecodeDefinition(written, &whole, &err)) << err;
  std::string text;
  ASSERT_TRUE(EncodeDefinition(whole, &text, &err)) << err;
  for (const size_t workers : {size_t{1}, size_t{8}}) {
    Vendrel read;
    PackedList list;
    ASSERT_TRUE(DecodePackedDefinition(written, &read, &list, &err, workers)) << err;
    ASSERT_TRUE(list.entries.has_value());
    ASSERT_EQ(list.entries->size(), v.Resources->size());
    size_t packed = 0;
    read.Resources.emplace();
    for (const PackedEntry& e : *list.entries) {
      Resource& r = read.Resources->emplace_back();
      if (e.full) {
        r = *e.full;
      } else {
        ++packed;
        e.packed.form->Unpack(e.packed, &r);
      }
    }
    std::string again;
    ASSERT_TRUE(EncodeDefinition(read, &again, &err)) << err;
    EXPECT_EQ(FirstDifference(again, text), "") << workers << " threads";
    EXPECT_GT(packed, v.Resources->size() * 9 / 10) << workers << " threads";
  }
}

// Members a resource leaves out keep their defaults, whatever the resource before it held.
TEST(PackedRead, MembersLeftOutAreEmptyAfterAPackedResource) {
  const testing_support::FastPathsForced on;
  Resource r = Described("a.txt", 3);
  r.State = "s";
  r.Author = "au";
  r.Description = "d";
  r.Version = "v";
  r.Content_Type = "c";
  r.Compression = "z";
  r.Encryption = "e";
  r.Hash.Signed = true;
  Vendrel one;
  one.Resources.emplace(1, r);
  std::string text, err;
  ASSERT_TRUE(EncodeDefinition(one, &text, &err)) << err;
  // The one resource, then two that leave members out.
  const size_t end = text.rfind("}\n    ]");
  ASSERT_NE(end, std::string::npos);
  text.insert(end + 1, R"(, {}, {"documentName": "b", "attributes": [], "Hash": {}})");
  Vendrel whole;
  ASSERT_TRUE(DecodeDefinition(text, &whole, &err)) << err;
  ASSERT_EQ(whole.Resources->size(), 3u);
  Vendrel read;
  PackedList list;
  ASSERT_TRUE(DecodePackedDefinition(text, &read, &list, &err)) << err;
  ASSERT_EQ(list.entries->size(), 3u);
  ASSERT_FALSE((*list.entries)[0].full) << "the first resource was not packed";
  Resource first;
  (*list.entries)[0].packed.form->Unpack((*list.entries)[0].packed, &first);
  EXPECT_EQ(Text(first), Text((*whole.Resources)[0]));
  for (size_t i = 1; i < 3; ++i) {
    ASSERT_TRUE((*list.entries)[i].full) << i;
    EXPECT_EQ(Text(*(*list.entries)[i].full), Text((*whole.Resources)[i])) << i;
  }
}

}  // namespace
}  // namespace vendrel
