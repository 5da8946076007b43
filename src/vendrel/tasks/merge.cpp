#include "vendrel/tasks/merge.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "vendrel/base/fast_paths.h"
#include "vendrel/base/hash.h"
#include "vendrel/base/mapfile.h"
#include "vendrel/base/ordered.h"
#include "vendrel/formats/json.h"
#include "vendrel/formats/resource_text.h"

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
#include "vendrel/tasks/save_ahead.h"
#include "vendrel/base/process_guards.h"
#include "vendrel/base/thread_start.h"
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

// A part's text, scanned for copying its resources as they stand (resource_text.h): mapped
// (a large one) or read into memory, and kept so until the save has written it. Not taken
// when it cannot be read or mapped, or is not in the writer's form; the part is then loaded
// in full, which reports what is wrong with it.
struct PartText {
  MappedFile mapped;
  std::string buffer;
  ResourceListText list;
  std::string digest;  // of list.list, as FileResourceListDigest gives it
  bool taken = false;
};

// What every MERGE keeps to the end of the process, as generation keeps its definition: the
// forms of the parts' packed resources, the parts' texts and the form of the resources held
// as text.
struct MergeKept {
  std::vector<std::unique_ptr<CompactForm>> forms;
  std::vector<std::unique_ptr<PartText>> texts;
  // The placer holds a resource copied as text packed in this form with only its name, for
  // its match key; MergedList gives the save its text.
  CompactForm text_form{[] {
    Resource model;
    model.Attributes.emplace(1);
    return model;
  }()};
};

// A large part is mapped, as a definition file is loaded (definition_file.h).
constexpr size_t kMapPartFrom = size_t{1} << 20;
// What a part's text holds after its list at most, for the digest taken while the list is
// scanned to hold: its custom values and its record (about 2 KiB as GEN writes them).
constexpr size_t kDigestTail = size_t{64} << 10;

// Reads and scans the part at `path` into `*part`, on up to `threads` threads.
void ReadPartText(const std::string& path, size_t threads, PartText* part) {
  std::string err;
  struct stat st;
  const int fd = OpenRegularFile(path, &st, &err);
  if (fd < 0) return;
  const size_t size = st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
  std::string_view text;
  bool read = true;
  if (size >= kMapPartFrom) {
    read = part->mapped.Map(fd, size);
    text = part->mapped.text();
  } else {
    read = ReadOpenText(fd, path, size, TextLimits(), &part->buffer, &err);
    text = part->buffer;
  }
  ::close(fd);
  if (!read) return;
  // The list's digest is taken while the list is scanned, on a thread of its own, from its
  // '[' to kDigestTail before the text's end, and finished once the scan has found where the
  // list ends: after a part's list come only its custom values and its record. A list that
  // ends before that is digested again from its start.
  const auto bytes = [&text](size_t from) {
    return reinterpret_cast<const unsigned char*>(text.data() + from);
  };
  Sha256 sha;
  const size_t open = FastPathOn(FastPath::kDigestWhileScanning) ? ResourceListOpen(text)
                                                                 : std::string_view::npos;
  const size_t ahead_to = text.size() > kDigestTail ? text.size() - kDigestTail : 0;
  Thread digest;
  const bool ahead = open != std::string_view::npos && open < ahead_to &&
                     digest.Start([&] { sha.Update(bytes(open), ahead_to - open); });
  const bool scanned = ScanResourceList(text, threads, &part->list);
  digest.Join();
  if (!scanned || part->mapped.cut_short()) return;
  const std::string_view list = part->list.list;
  const size_t start = static_cast<size_t>(list.data() - text.data());
  if (ahead && start == open && start + list.size() >= ahead_to) {
    sha.Update(bytes(ahead_to), start + list.size() - ahead_to);
    NoteFastPath(FastPath::kDigestWhileScanning);
  } else {
    sha.Restart();
    sha.Update(bytes(start), list.size());
  }
  part->digest = sha.HexDigest();
  part->taken = !part->mapped.cut_short();
}

// The list as saved: the placer's, but where a part's element was placed and stands, its text.
class MergedList : public ResourceSource {
 public:
  // `texts` are the parts' texts, by part, of the files `paths`.
  MergedList(const ResourcePlacer& placer, const std::vector<std::string>& paths,
             const std::vector<std::unique_ptr<PartText>>& texts)
      : placer_(placer), paths_(paths), texts_(texts) {}

  // The resource at `position` is (`text` not empty) or is no longer the element `text`.
  void Set(size_t position, std::string_view text) {
    if (position >= text_.size()) {
      if (text.empty()) return;
      text_.resize(std::max(position + 1, text_.size() * 2));
    }
    text_[position] = text;
  }

  size_t size() const override { return placer_.size(); }
  const Resource& At(size_t i, Resource* scratch) const override {
    const std::string_view text = TextAt(i);
    if (!text.empty() && ReadResourceText(text, scratch)) return *scratch;
    return placer_.At(i, scratch);
  }
  std::string_view TextAt(size_t i) const override {
    return i < text_.size() ? text_[i] : std::string_view();
  }
  // A mapped part cut short after its scan reads as zero bytes past its new end.
  bool TextsIntact(std::string* err) const override {
    for (size_t k = 0; k < texts_.size(); ++k) {
      if (texts_[k]->taken && texts_[k]->mapped.cut_short()) {
        *err = "'" + paths_[k] + "' became shorter while it was merged";
        return false;
      }
    }
    return true;
  }

 private:
  const ResourcePlacer& placer_;
  const std::vector<std::string>& paths_;
  const std::vector<std::unique_ptr<PartText>>& texts_;
  std::vector<std::string_view> text_;  // by position
};

// Places the resources of the part `k` at `path` into `placer`, in their order: copied as
// text from `text` when it was taken, else loaded in full, their packed forms going to
// `*forms`, which must outlive the placer.
void PlacePart(const Plan& plan, const std::string& plan_source, size_t k,
               const std::string& path, const configuration& config, PartText* text,
               MergeKept* kept, MergedList* merged, ResourcePlacer& placer,
               SharedNames& shared, NameKeyedCount& name_keyed, SaveAhead* ahead) {
  SetMemoryUse("loading '" + path + "'");
  PackedList list;
  Vendrel part;
  std::string err;
  // The part's text outside its list, read on its own, is what a load of the whole part
  // reads but for the list; a part that does not read so is loaded in full.
  bool as_text = false;
  if (text != nullptr && text->taken) {
    PackedList none;
    as_text = DecodePackedDefinition(text->list.rest, &part, &none, &err);
    if (as_text) {
      part.config = config;
    } else {
      part = Vendrel();
      err.clear();
    }
  }
  if (!as_text) {
    auto [loaded, load_err] =
        LoadPacked(config, path, &list, std::min(ThreadCount(), kPartReaders));
    part = std::move(loaded);
    err = std::move(load_err);
  }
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
  uint64_t held = 0;
  std::string digest;
  if (as_text) {
    held = text->list.elements.size();
    digest = text->digest;
  } else {
    held = list.entries ? list.entries->size() : 0;
    if (!FileResourceListDigest(path, &digest, &err)) {
      WriteLog(err);
      Panic("Not a part of plan " + plan.uid + ": " + path);
    }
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
  // Under `path` the DocumentName is the path below the root; a file's name is its last
  // element.
  Resource replaced;
  auto placed = [&](const std::string& document_name, const Placement& placement,
                    std::string_view element) {
    merged->Set(placement.position, element);
    if (ahead != nullptr) ahead->Placed(placement.position);
    name_keyed.Placed(document_name, BaseName(document_name));
    // The same key: the same DocumentName on both sides.
    if (placement.replaced_placed) shared.Add(placement.replaced_name, placement.replaced_name);
  };
  if (as_text) {
    NoteFastPath(FastPath::kMergeText);
    for (ResourceText& e : text->list.elements) {
      CompactResource c;
      c.form = &kept->text_form;
      c.name = std::move(e.name);
      const Placement placement = placer.Place(&c, e.hash, &replaced);
      placed(placer.PackedAt(placement.position)->name, placement, e.text);
    }
  } else if (list.entries) {
    for (std::unique_ptr<CompactForm>& form : list.forms) kept->forms.push_back(std::move(form));
    for (PackedEntry& e : *list.entries) {
      Placement placement;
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
      placed(document_name, placement, std::string_view());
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
  // What the parts leave stays to the end of the process, as generation keeps its own.
  static MergeKept* kept = nullptr;
  delete kept;
  kept = new MergeKept;
  GenerationSteps run;
  std::optional<MergedList> merged;
  run.fill = [&](Vendrel& v, ResourcePlacer& placer, SharedNames& shared,
                 NameKeyedCount& name_keyed, SaveAhead* ahead) {
    merged.emplace(placer, files, kept->texts);
    // The parts' elements go to the file as they are placed, as their text.
    if (ahead != nullptr) ahead->TextsFrom(&*merged);
    if (FastPathOn(FastPath::kMergeText)) {
      // Every part is read and scanned at once, each on its share of the threads; what they
      // say is looked at part by part below, in order, as a load of each would be.
      const size_t n = files.size();
      const size_t threads = ThreadCount();
      for (size_t k = 0; k < n; ++k) kept->texts.push_back(std::make_unique<PartText>());
      RunOrdered(
          n, std::min(n, threads), n,
          [&](size_t k) {
            ReadPartText(files[k], std::max<size_t>(1, threads / n), kept->texts[k].get());
          },
          [](size_t) { return true; });
    }
    for (size_t k = 0; k < files.size(); ++k) {
      PartText* text = k < kept->texts.size() ? kept->texts[k].get() : nullptr;
      PlacePart(plan, plan_source, k, files[k], v.config, text, kept, &*merged, placer, shared,
                name_keyed, ahead);
    }
  };
  run.saved_list = [&](const ResourcePlacer& placer) -> const ResourceSource& {
    return merged ? static_cast<const ResourceSource&>(*merged) : placer;
  };
  return RunGeneration(ConfigPath, PartsDir, TargetPath, run);
}

std::vector<std::string> FilesOfPartsDirectory(const std::string& dir) {
  std::vector<std::string> paths;
  for (const std::string& name : ListNames(dir)) paths.push_back(Join(dir, name));
  return paths;
}

}  // namespace vendrel
