#include "vendrel/tasks/merge.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "vendrel/formats/compact.h"
#include "vendrel/formats/definition_file.h"
#include "vendrel/base/fatal.h"
#include "vendrel/tasks/generate.h"
#include "vendrel/formats/keyindex.h"
#include "vendrel/formats/list_digest.h"
#include "vendrel/base/logging.h"
#include "vendrel/formats/matchkey.h"
#include "vendrel/tasks/part.h"
#include "vendrel/base/paths.h"
#include "vendrel/formats/placer.h"
#include "vendrel/tasks/plan.h"
#include "vendrel/base/process_guards.h"
#include "vendrel/base/textfile.h"
#include "vendrel/formats/threads.h"
#include "vendrel/tree/walk.h"
#include "vendrel/base/work_files.h"
#include "vendrel/base/workdir.h"

namespace vendrel {
namespace {

// A part's title stands within its first bytes: the content type, then the title.
constexpr size_t kHeadBytes = 512;
// A part is a share of the list: read on more threads it took as long (100,000 resources in 4
// parts, 0.58 s on 15 threads against 0.59 s on 4) and 6 MiB more of the threads' heaps.
constexpr size_t kPartReaders = 4;

std::string Join(const std::string& dir, const std::string& name) {
  return dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
}

// The names in `dir` in byte order, the program's own work files left out.
std::vector<std::string> ListNames(const std::string& dir) {
  std::vector<std::string> names;
  std::string failure;
  if (!ListDirectoryNames(dir, &names, &failure)) {
    WriteLog(failure);
    Panic("Unable to read parts directory: " + dir);
  }
  names.erase(std::remove_if(names.begin(), names.end(), IsOwnWorkFile), names.end());
  return names;
}

// The file of each part of `plan` in `dir`.
std::vector<std::string> FindParts(const Plan& plan, const std::string& dir) {
  std::vector<std::string> files(plan.ranges.size());
  for (const std::string& name : ListNames(dir)) {
    const std::string path = Join(dir, name);
    TextLimits head;
    head.max_bytes = kHeadBytes;
    const TextFile file = ReadTextFile(path, head);  // anything but a regular file is no part
    PartMark mark;
    if (file.outcome != TextFile::kRead || !PartTitleOf(file.text, &mark)) continue;
    if (mark.plan != plan.uid) {
      Panic("Part of another plan: " + path + " (plan " + mark.plan + ", not " + plan.uid + ")");
    }
    if (mark.parts != plan.ranges.size() || mark.part >= mark.parts) {
      Panic("Not a part of plan " + plan.uid + ": " + path);
    }
    std::string& seen = files[mark.part];
    if (!seen.empty()) {
      Panic("Part " + std::to_string(mark.part) + " given twice: " + seen + " and " + path);
    }
    seen = path;
  }
  for (size_t k = 0; k < files.size(); ++k) {
    if (files[k].empty()) {
      Panic("Missing part " + std::to_string(k) + " of " + std::to_string(files.size()) +
            " of plan " + plan.uid + " in " + dir);
    }
  }
  return files;
}

// Places the resources of the part `k` at `path` into `placer`, in their order. The forms
// of its packed resources go to `*forms`, which must outlive the placer.
void PlacePart(const Plan& plan, const std::string& plan_source, size_t k,
               const std::string& path, const configuration& config,
               ResourcePlacer& placer, std::vector<std::unique_ptr<CompactForm>>* forms,
               SharedNames& shared, NameKeyedCount& name_keyed) {
  SetMemoryUse("loading '" + path + "'");
  PackedList list;
  auto [part, err] = LoadPacked(config, path, &list, std::min(ThreadCount(), kPartReaders));
  if (!err.empty()) {
    WriteLog(err);
    Panic("Not a part of plan " + plan.uid + ": " + path);
  }
  PartMark mark;
  if (!ReadPartRecord(part, &mark) || mark.plan != plan.uid || mark.part != k ||
      mark.parts != plan.ranges.size()) {
    Panic("Not a part of plan " + plan.uid + ": " + path);
  }
  const auto settings = PartSettings(config);
  if (mark.settings != settings) {
    std::string which;
    for (const auto& setting : settings) {
      const std::string& name = setting.first;
      const std::string& value = setting.second;
      const auto it = std::find_if(mark.settings.begin(), mark.settings.end(),
                                   [&name](const auto& s) { return s.first == name; });
      const std::string theirs = it == mark.settings.end() ? "(none)" : "'" + it->second + "'";
      if (it == mark.settings.end() || it->second != value) {
        which = name + " " + theirs + ", here '" + value + "'";
        break;
      }
    }
    if (which.empty()) which = "settings unknown here";
    Panic("Part " + std::to_string(k) + " made with other settings (" + which + "): " + path);
  }
  if (mark.source != plan_source) {
    Panic("Part " + std::to_string(k) + " made of another source (" + mark.source +
          ", the plan's: " + plan_source + "): " + path);
  }
  // What the part holds is what it was written with: not a list cut at a resource and
  // closed again, nor one edited since.
  const uint64_t held = list.entries ? list.entries->size() : 0;
  std::string digest;
  if (!FileResourceListDigest(path, &digest, &err)) {
    WriteLog(err);
    Panic("Not a part of plan " + plan.uid + ": " + path);
  }
  if (held != mark.resources || digest != mark.list_sha256) {
    Panic("Part " + std::to_string(k) + " does not hold what it records (" +
          std::to_string(held) + " of " + std::to_string(mark.resources) + " resources" +
          (digest != mark.list_sha256 ? ", another list" : "") + "): " + path);
  }
  SetMemoryUse("merging '" + path + "'");
  // A resource that replaces one of an earlier part stands for a file that shares its name
  // with a file of that part. A part does not record its files' directories, so such a pair
  // is named by the resources' DocumentNames; the part's own pairs by their paths.
  if (list.entries) {
    for (std::unique_ptr<CompactForm>& form : list.forms) forms->push_back(std::move(form));
    Resource replaced;
    for (PackedEntry& e : *list.entries) {
      Placement placement;
      // Under `path` the DocumentName is the path below the root; a file's name is its last
      // element.
      std::string document_name;
      if (e.full) {
        document_name = e.full->DocumentName;
        placement = placer.Place(std::move(*e.full));
        e.full.reset();
      } else {
        document_name = e.packed.name;
        const uint64_t hash = KeyIndex::Hash(MatchKey(e.packed.name, FileUrl(e.packed.name)));
        placement = placer.Place(&e.packed, hash, &replaced);
      }
      name_keyed.Placed(document_name, BaseName(document_name));
      // The same key: the same DocumentName on both sides.
      if (placement.replaced_placed) {
        shared.Add(placement.replaced_name, placement.replaced_name);
      }
    }
  }
  if (mark.shared > 0) shared.Add(mark.shared, mark.shared_earlier, mark.shared_later);
}

}  // namespace

bool MergeParts(const std::string& ConfigPath, const std::string& PartsDir,
                const std::string& TargetPath, const std::string& PlanPath) {
  Plan plan;
  std::string err;
  if (!ReadPlan(PlanPath, &plan, &err)) {
    WriteLog(err);
    Panic("Unable to read plan: " + PlanPath);
  }
  const std::vector<std::string> files = FindParts(plan, PartsDir);
  const std::string plan_source = PlanSource(plan, LogicalWorkingDirectory());
  // The forms of the parts' packed resources stay with the definition to the end of the
  // process, as generation keeps its own.
  static std::vector<std::unique_ptr<CompactForm>>* forms = nullptr;
  delete forms;
  forms = new std::vector<std::unique_ptr<CompactForm>>;
  GenerationSteps run;
  run.fill = [&](Vendrel& v, ResourcePlacer& placer, SharedNames& shared,
                 NameKeyedCount& name_keyed) {
    for (size_t k = 0; k < files.size(); ++k) {
      PlacePart(plan, plan_source, k, files[k], v.config, placer, forms, shared, name_keyed);
    }
  };
  return RunGeneration(ConfigPath, PartsDir, TargetPath, run);
}

std::vector<std::string> FilesOfPartsDirectory(const std::string& dir) {
  std::vector<std::string> paths;
  for (const std::string& name : ListNames(dir)) paths.push_back(Join(dir, name));
  return paths;
}

}  // namespace vendrel
