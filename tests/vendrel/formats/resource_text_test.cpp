// The scan of a definition's resource list as text: a list in the writer's form is taken, each
// element's text is exactly what the writer writes for it and reads back as the resource; any
// other text is not taken, and no truncation makes the scan fail badly. A long list is
// scanned in pieces with the same result, also where the text after the list looks like
// elements.
#include "vendrel/formats/resource_text.h"

#include <gtest/gtest.h>

#include <functional>
#include <iterator>

#include <string>
#include <vector>

#include "support/fixtures.h"
#include "vendrel/formats/json.h"
#include "vendrel/formats/keyindex.h"
#include "vendrel/formats/matchkey.h"

namespace {

using vendrel::Resource;
using vendrel::ResourceListText;
using vendrel::ScanResourceList;

std::string Encoded(const vendrel::Vendrel& v) {
  std::string text, err;
  EXPECT_TRUE(vendrel::EncodeDefinition(v, &text, &err)) << err;
  return text;
}

vendrel::Vendrel WithResources(const std::vector<Resource>& list) {
  static const vendrel::Vendrel base = vendrel::NewVendrel();  // one identifier for all
  vendrel::Vendrel v = base;
  v.Resources.emplace(list);
  return v;
}

// What the scan of `v`'s text must give: every element's text as the writer writes it alone.
void ExpectTaken(const vendrel::Vendrel& v, size_t threads, const std::string& label) {
  const std::string text = Encoded(v);
  ResourceListText scanned;
  ASSERT_TRUE(ScanResourceList(text, threads, &scanned)) << label;
  ASSERT_EQ(scanned.elements.size(), v.Resources->size()) << label;
  vendrel::Vendrel empty = v;
  empty.Resources.emplace();
  EXPECT_EQ(scanned.rest, Encoded(empty)) << label;
  EXPECT_EQ(scanned.list.front(), '[') << label;
  EXPECT_EQ(scanned.list.back(), ']') << label;
  for (size_t i = 0; i < scanned.elements.size(); ++i) {
    const Resource& r = (*v.Resources)[i];
    const vendrel::ResourceText& e = scanned.elements[i];
    vendrel::Vendrel one = WithResources({r});
    const std::string alone = Encoded(one);
    EXPECT_NE(alone.find(std::string(e.text)), std::string::npos) << label << ": element " << i;
    EXPECT_EQ(e.text.front(), '{');
    EXPECT_EQ(e.text.back(), '}');
    Resource back;
    ASSERT_TRUE(vendrel::ReadResourceText(e.text, &back)) << label;
    // The name as read: a stray byte is read back as U+FFFD.
    EXPECT_EQ(e.name, back.DocumentName) << label << ": element " << i;
    EXPECT_EQ(vendrel::ToValidUtf8(e.name), vendrel::ToValidUtf8(r.DocumentName)) << label;
    EXPECT_EQ(e.hash, vendrel::KeyIndex::Hash(vendrel::MatchKey(r))) << label;
    EXPECT_EQ(Encoded(WithResources({back})), alone) << label << ": element " << i;
  }
}

Resource Named(const std::string& name, int serial) {
  Resource r = testing_support::GeneratedResource(name, serial);
  r.DocumentName = name;
  r.Title = name;
  r.Url = vendrel::FileUrl(name);
  return r;
}

TEST(ResourceText, TakesEveryListInTheWritersForm) {
  struct Case {
    const char* label;
    std::function<void(Resource*)> change;
  } cases[] = {
      {"plain", [](Resource*) {}},
      {"escaped name", [](Resource* r) { *r = Named("a\"b\\c\td<&>\x7f", 1); }},
      {"utf-8 name", [](Resource* r) { *r = Named("d/\xc3\xa9t\xc3\xa9 \xe2\x80\xa8", 2); }},
      {"stray byte", [](Resource* r) { *r = Named("x\xff", 3); }},
      {"fraction and offset",
       [](Resource* r) { r->Modified = {1700000000, 500000000, 3600}; }},
      {"negative length", [](Resource* r) { r->Length = -12; }},
      {"no attributes", [](Resource* r) { r->Attributes.reset(); }},
      {"empty attributes", [](Resource* r) { r->Attributes.emplace(); }},
      {"two attributes",
       [](Resource* r) { r->Attributes->push_back(r->Attributes->front()); }},
      {"signed", [](Resource* r) { r->Hash.Signed = !r->Hash.Signed; }},
      {"escaped description", [](Resource* r) { r->Description = "line\nbreak \xe2\x80\xa9"; }},
  };
  for (const Case& c : cases) {
    std::vector<Resource> list = {Named("first", 0), Named("second", 1)};
    c.change(&list[1]);
    ExpectTaken(WithResources(list), 1, c.label);
  }
}

TEST(ResourceText, TakesNoOtherText) {
  const std::string good = Encoded(WithResources({Named("a/b", 0), Named("c", 1)}));
  ResourceListText scanned;
  ASSERT_TRUE(ScanResourceList(good, 1, &scanned));
  auto replaced = [&good](const std::string& from, const std::string& to) {
    const size_t at = good.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    std::string text = good;
    return text.replace(at, from.size(), to);
  };
  Resource other_url = Named("c", 1);
  other_url.Url = "http://c";
  vendrel::Vendrel absent = WithResources({});
  absent.Resources.reset();
  const std::string cases[] = {
      Encoded(WithResources({Named("a", 0), other_url})),
      Encoded(WithResources({})),
      Encoded(absent),
      replaced("            \"uid\"", "           \"uid\""),
      replaced("\"length\": ", "\"length\": 0"),
      replaced("\"documentName\": \"a/b\"", "\"documentName\": \"a\\/b\""),
      replaced("\"documentName\": \"a/b\"", "\"documentName\": \"\\u0061/b\""),
      replaced("Z\",\n            \"state\"", ".0Z\",\n            \"state\""),
      replaced("\"signed\": false", "\"signed\": 0"),
      replaced("\n    ]", "\n    ],\n    \"resources\": []"),
      replaced("{\n    \"content-type\"", "{\n    \"resourc\\u0065s\": null,\n    \"content-type\""),
      replaced(",\n        {", ", {"),
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    ResourceListText out;
    EXPECT_FALSE(ScanResourceList(cases[i], 1, &out)) << "case " << i;
  }
  // No truncation is taken unless it keeps the whole list.
  for (size_t n = 0; n < good.size(); ++n) {
    ResourceListText out;
    if (ScanResourceList(std::string_view(good).substr(0, n), 1, &out)) {
      EXPECT_EQ(out.list, scanned.list) << "cut at " << n;
    }
  }
}

TEST(ResourceText, ALongListInPiecesIsTheListInOne) {
  std::vector<Resource> list;
  for (int i = 0; i < 2500; ++i) list.push_back(Named("dir/file-" + std::to_string(i), i));
  vendrel::Vendrel v = WithResources(list);
  // After the list, a long "custom" list whose elements start as resources do, where a piece
  // may be cut.
  v.Custom.emplace();
  for (int i = 0; i < 20000; ++i) {
    v.Custom->push_back(vendrel::GenericObject({{"title", vendrel::GenericText("t")}}));
  }
  ExpectTaken(v, 8, "pieces");
  const std::string text = Encoded(v);
  ResourceListText one, pieces;
  ASSERT_TRUE(ScanResourceList(text, 1, &one));
  ASSERT_TRUE(ScanResourceList(text, 8, &pieces));
  EXPECT_EQ(one.list, pieces.list);
  ASSERT_EQ(one.elements.size(), pieces.elements.size());
  for (size_t i = 0; i < one.elements.size(); ++i) {
    EXPECT_EQ(one.elements[i].text, pieces.elements[i].text) << i;
  }
}

}  // namespace
