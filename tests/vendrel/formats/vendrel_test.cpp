// The definition document in memory: a new definition and its text, the record-count
// attribute and its predicate, and the fields VERIFY keeps of a resource.
#include "vendrel/formats/vendrel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vendrel/formats/json.h"

namespace vendrel {
namespace {

// The expected text, compared byte for byte, so member order, indentation and the missing final
// line break all count. UID stands where the generated identifier goes; the test puts the same
// three letters into the encoded text before comparing. A list that is absent is written as null,
// as tags and resources are here, not as [].
constexpr std::string_view kNewDefinition = R"({
    "content-type": "application/vnd.vendrel.json",
    "title": "",
    "uid": "UID",
    "description": "",
    "modified": "0001-01-01T00:00:00Z",
    "publisher": "",
    "contactPoint": "",
    "accessLevel": "",
    "rights": "",
    "tags": null,
    "license": "",
    "state": "",
    "batch": 0,
    "describedBy": "",
    "landingPage": "",
    "theme": "",
    "resources": null,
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
        }
    ]
})";

TEST(NewVendrelTest, ANewIdentifierAndTheThreeExtensionObjects) {
  const Vendrel v = NewVendrel();
  // An assertion that stops the test: an empty identifier would be found at position 0 below, and
  // the replacement would then insert text instead of substituting it.
  ASSERT_EQ(v.Uid.size(), 36u);
  EXPECT_NE(NewVendrel().Uid, v.Uid);
  std::string text, err;
  ASSERT_TRUE(EncodeDefinition(v, &text, &err)) << err;
  const size_t at = text.find(v.Uid);
  ASSERT_NE(at, std::string::npos);
  // Just the first occurrence is replaced, so an identifier written a second time would make the
  // comparison fail.
  text.replace(at, v.Uid.size(), "UID");
  EXPECT_EQ(text, kNewDefinition);
}

TEST(RecordCountTest, TheAttributeAndWhatNamesIt) {
  // The count is above 4294967295, so passing it through a 32-bit integer on the way to text would
  // show.
  const Attribute made = RecordCountAttribute(1234567890123);
  EXPECT_EQ(made.Value, "1234567890123");
  EXPECT_EQ(RecordCountAttribute(-5).Value, "-5");
  struct Row {
    const char* name;
    Attribute a;
    bool is;
  };
  // Each false row but the last changes one of the first four fields and leaves the rest matching,
  // so a predicate that skipped that field would fail on its own row. The value is free: text that
  // is no number, or none at all, still matches.
  const Row rows[] = {
      {"as made", made, true},
      {"any value", {"dataset", "records", "count", "EQ", "not a number"}, true},
      {"empty value", {"dataset", "records", "count", "EQ", ""}, true},
      {"other category", {"data", "records", "count", "EQ", "3"}, false},
      {"other name", {"dataset", "rows", "count", "EQ", "3"}, false},
      {"other function", {"dataset", "records", "sum", "EQ", "3"}, false},
      {"other comparison", {"dataset", "records", "count", "GE", "3"}, false},
      {"other letter case", {"Dataset", "records", "count", "EQ", "3"}, false},
      {"empty", {}, false},
  };
  for (const Row& row : rows) EXPECT_EQ(IsRecordCountAttribute(row.a), row.is) << row.name;
}

TEST(CheckedTest, TheComparedFieldsAndTheFirstRecordCount) {
  Resource r;
  r.Title = "not kept";
  r.DocumentName = "a.csv";
  r.Url = "file://a.csv";
  r.Length = 12;
  r.Hash = hash{"SHA256", "ABCDEF", true};
  r.Expires = Timestamp{1700000000, 5, 3600};
  // Differs from a record count in its function, "sum" for "count", as well as its value. A looser
  // match would report "1" in the third and fourth rows.
  const Attribute other{"dataset", "records", "sum", "EQ", "1"};
  struct Row {
    const char* name;
    List<Attribute> attributes;
    bool has;
    std::string count;
  };
  const Row rows[] = {
      {"no list", std::nullopt, false, ""},
      {"empty list", std::vector<Attribute>{}, false, ""},
      {"no record count", std::vector<Attribute>{other}, false, ""},
      {"after another", std::vector<Attribute>{other, RecordCountAttribute(3)}, true, "3"},
      {"first of two", std::vector<Attribute>{RecordCountAttribute(4), RecordCountAttribute(5)},
       true, "4"},
  };
  for (const Row& row : rows) {
    // The same resource is reused, so after the loop it holds the last row's attributes, counts 4
    // and 5, and the list check below runs on that state.
    r.Attributes = row.attributes;
    const CheckedResource c = CheckedOf(r);
    EXPECT_EQ(c.DocumentName, "a.csv") << row.name;
    EXPECT_EQ(c.Url, "file://a.csv") << row.name;
    EXPECT_EQ(c.Length, 12) << row.name;
    EXPECT_EQ(c.HashValue, "ABCDEF") << row.name;
    EXPECT_EQ(c.Expires, r.Expires) << row.name;
    // The flag is checked apart from the text because a record count with an empty value is still
    // one, and an empty RecordCount alone could not tell it from none.
    EXPECT_EQ(c.HasRecordCount, row.has) << row.name;
    EXPECT_EQ(c.RecordCount, row.count) << row.name;
  }
  // Absent stays absent; present lists keep their order.
  EXPECT_FALSE(CheckedResources(std::nullopt).has_value());
  Resource b;
  b.DocumentName = "b.csv";
  const List<CheckedResource> list = CheckedResources(std::vector<Resource>{r, b});
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_TRUE((*list)[0] == CheckedOf(r));
  EXPECT_EQ((*list)[1].DocumentName, "b.csv");
}

}  // namespace
}  // namespace vendrel
