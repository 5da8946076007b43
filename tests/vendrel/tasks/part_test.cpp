// A part's index from --part or the scheduler's environment, its title found in the first
// bytes of a file, its record written and read back, and the settings a part records.
#include "vendrel/tasks/part.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

#include "vendrel/formats/config.h"

namespace vendrel {
namespace {

class Environment {
 public:
  explicit Environment(std::map<std::string, std::string> vars) : vars_(std::move(vars)) {
    SetEnvLookup([this](const std::string& name) -> std::optional<std::string> {
      auto it = vars_.find(name);
      if (it == vars_.end()) return std::nullopt;
      return it->second;
    });
  }
  ~Environment() { SetEnvLookup(nullptr); }

 private:
  std::map<std::string, std::string> vars_;
};

TEST(PartIndex, ComesFromTheOptionOrTheScheduler) {
  struct Row {
    const char* name;
    std::string option;
    std::map<std::string, std::string> env;
    int k;  // -1: refused
  };
  const Row rows[] = {
      {"the option", "3", {}, 3},
      {"the option over Slurm", "0", {{"SLURM_ARRAY_TASK_ID", "2"}}, 0},
      // The task's own index, not less the array's first one: `--array=3` runs part 3.
      {"a one-task Slurm array", "", {{"SLURM_ARRAY_TASK_ID", "3"}, {"SLURM_ARRAY_TASK_MIN", "3"}}, 3},
      {"Slurm whatever its minimum", "", {{"SLURM_ARRAY_TASK_ID", "2"}, {"SLURM_ARRAY_TASK_MIN", "1"}}, 2},
      {"Slurm before Kubernetes", "", {{"SLURM_ARRAY_TASK_ID", "1"}, {"JOB_COMPLETION_INDEX", "4"}}, 1},
      {"an empty Slurm index is not set", "", {{"SLURM_ARRAY_TASK_ID", ""}, {"JOB_COMPLETION_INDEX", "4"}}, 4},
      {"Kubernetes", "", {{"JOB_COMPLETION_INDEX", "4"}}, 4},
      {"nothing", "", {}, -1},
      {"past the parts", "5", {}, -1},
      {"a sign", "+1", {}, -1},
      {"blanks", " 1", {}, -1},
      {"a Slurm index past the parts, though its array starts at 100", "",
       {{"SLURM_ARRAY_TASK_ID", "102"}, {"SLURM_ARRAY_TASK_MIN", "100"}}, -1},
      {"a minimum that is no number is not looked at", "",
       {{"SLURM_ARRAY_TASK_ID", "1"}, {"SLURM_ARRAY_TASK_MIN", "x"}}, 1},
      {"a huge index", "99999999999999999999", {}, -1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Environment env(row.env);
    size_t k = 99;
    std::string err;
    const bool ok = PartIndex(row.option, 5, &k, &err);
    EXPECT_EQ(ok, row.k >= 0) << err;
    if (ok) {
      EXPECT_EQ(k, static_cast<size_t>(row.k));
    } else {
      EXPECT_FALSE(err.empty());
    }
  }
}

TEST(PartMark, TitleAndRecordReadBack) {
  PartMark mark;
  mark.plan = "0b1c2d3e-4f50-4617-8283-949596979899";
  mark.part = 12;
  mark.parts = 64;
  mark.settings = PartSettings(NewConfiguration());
  mark.source = "/lustre/data";
  mark.resources = 4711;
  mark.list_sha256 = std::string(64, 'c');
  const std::string head = "{\n    \"content-type\": \"application/vnd.vendrel.json\",\n"
                           "    \"title\": \"" + PartTitle(mark) + "\",\n    \"uid\": ";
  PartMark back;
  ASSERT_TRUE(PartTitleOf(head, &back));
  EXPECT_EQ(back.plan, mark.plan);
  EXPECT_EQ(back.part, 12u);
  EXPECT_EQ(back.parts, 64u);
  // The title whatever the blanks between the tokens, a content type or none before it.
  for (const std::string& same :
       {std::string("{\"title\": \"") + PartTitle(mark) + "\"}",
        std::string(" {\"content-type\":\"APPLICATION/VND.VENDREL.JSON\",\t\"title\" :\n\"") +
            PartTitle(mark) + "\",\"uid\":"}) {
    back = PartMark();
    EXPECT_TRUE(PartTitleOf(same, &back)) << same;
    EXPECT_EQ(back.part, 12u) << same;
  }
  // A definition of another title, a cut head, another content type, a title after a member
  // that is not a text, no object: no part.
  for (const std::string& other :
       {std::string("{\n    \"content-type\": \"application/vnd.vendrel.json\",\n    \"title\": \"\","),
        head.substr(0, 90),
        std::string("{\"content-type\": \"application/vnd.vendrel.plan+json\", \"title\": \"") +
            PartTitle(mark) + "\"}",
        std::string("{\"bytes\": 1, \"title\": \"") + PartTitle(mark) + "\"}",
        std::string("[\"title\", \"") + PartTitle(mark) + "\"]", std::string("")}) {
    EXPECT_FALSE(PartTitleOf(other, &back)) << other;
  }
  Vendrel v;
  v.Custom.emplace();
  v.Custom->push_back(GetSoftware());
  v.Custom->push_back(PartRecord(mark));
  ASSERT_TRUE(ReadPartRecord(v, &back));
  EXPECT_EQ(back.plan, mark.plan);
  EXPECT_EQ(back.part, mark.part);
  EXPECT_EQ(back.parts, mark.parts);
  EXPECT_EQ(back.settings, mark.settings);
  EXPECT_EQ(back.source, mark.source);
  EXPECT_EQ(back.resources, mark.resources);
  EXPECT_EQ(back.list_sha256, mark.list_sha256);
  EXPECT_EQ(back.shared, 0u);
  // The files the part left undescribed for a shared name come back with their first pair.
  mark.shared = 3;
  mark.shared_earlier = "src/a/obs.csv";
  mark.shared_later = "src/b/obs.csv";
  v.Custom->back() = PartRecord(mark);
  ASSERT_TRUE(ReadPartRecord(v, &back));
  EXPECT_EQ(back.shared, 3u);
  EXPECT_EQ(back.shared_earlier, mark.shared_earlier);
  EXPECT_EQ(back.shared_later, mark.shared_later);
  EXPECT_TRUE(HasPartRecord(v.Custom));
  Vendrel none;
  EXPECT_FALSE(ReadPartRecord(none, &back));
  EXPECT_FALSE(HasPartRecord(none.Custom));
  // A record without one of its members is not well formed, yet still a part's record.
  for (const char* member : {"source", "resources", "listSha256", "plan", "settings"}) {
    GenericValue record = PartRecord(mark);
    record.object.erase(std::find_if(record.object.begin(), record.object.end(),
                                     [&](const auto& m) { return m.first == member; }));
    v.Custom->back() = record;
    EXPECT_FALSE(ReadPartRecord(v, &back)) << member;
    EXPECT_TRUE(HasPartRecord(v.Custom)) << member;
  }
}

TEST(PartSettings, ChangeWithWhatResourcesAreBuiltFrom) {
  const Environment none(std::map<std::string, std::string>{});
  const configuration base = NewConfiguration();
  struct Row {
    const char* name;
    void (*change)(configuration* c);
  };
  const Row rows[] = {
      {"author", [](configuration* c) { c->author.append("-changed"); }},
      {"state", [](configuration* c) { c->state.append("-changed"); }},
      {"encoding", [](configuration* c) { c->encoding.append("-changed"); }},
      {"expires", [](configuration* c) { c->expires.append("-changed"); }},
      {"hash algorithm", [](configuration* c) { c->hashAlgorithm.append("-changed"); }},
      {"a signing key", [](configuration* c) { c->signKey_File.append("k.pem"); }},
      {"names", [](configuration* c) { c->names = c->names == "path" ? "name" : "path"; }},
  };
  for (const Row& row : rows) {
    configuration c = base;
    row.change(&c);
    EXPECT_NE(PartSettings(c), PartSettings(base)) << row.name;
  }
  // What only the definition itself holds does not count.
  configuration c = base;
  c.publisher = "another";
  c.batch = "7";
  EXPECT_EQ(PartSettings(c), PartSettings(base));
  const std::vector<std::pair<std::string, std::string>> before = PartSettings(base);
  const Environment zone(std::map<std::string, std::string>{{"TZ", "Europe/Oslo"}});
  EXPECT_NE(PartSettings(base), before) << "the zone of the times";
}

}  // namespace
}  // namespace vendrel
