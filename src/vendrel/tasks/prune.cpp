#include "vendrel/tasks/prune.h"

#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "vendrel/formats/compact.h"
#include "vendrel/formats/config.h"
#include "vendrel/formats/definition_file.h"
#include "vendrel/base/failure_text.h"
#include "vendrel/base/fatal.h"
#include "vendrel/formats/json.h"
#include "vendrel/base/logging.h"
#include "vendrel/formats/matchkey.h"
#include "vendrel/formats/names_record.h"
#include "vendrel/formats/naming.h"
#include "vendrel/tasks/part.h"
#include "vendrel/base/paths.h"
#include "vendrel/formats/placer.h"
#include "vendrel/base/process_guards.h"
#include "vendrel/tree/resource.h"
#include "vendrel/base/result_output.h"
#include "vendrel/durable/runlock.h"
#include "vendrel/durable/safefile.h"
#include "vendrel/tree/scan.h"
#include "vendrel/base/textfile.h"
#include "vendrel/formats/threads.h"
#include "vendrel/tasks/unlisted.h"
#include "vendrel/base/work_files.h"

namespace vendrel {
namespace {

// Resources encoded at a time into the file of removed ones, and the room they are made in.
constexpr size_t kChunk = 512;
constexpr size_t kEncodeBuffer = 64 << 10;

// Some positions of a list, in order, as a list of their own.
class Positions : public ResourceSource {
 public:
  Positions(const ResourceSource& all, const size_t* at, size_t n) : all_(all), at_(at), n_(n) {}
  size_t size() const override { return n_; }
  const Resource& At(size_t i, Resource* scratch) const override {
    return all_.At(at_[i], scratch);
  }

 private:
  const ResourceSource& all_;
  const size_t* at_;
  size_t n_;
};

// Writes the resources at `removed` of `all` to `path` as a JSON list, through the safe
// replacement. False with `err` on any failure, the file at `path` then as it was.
bool WriteRemoved(const ResourceSource& all, const std::vector<size_t>& removed,
                  const std::string& path, std::string* err) {
  SafeFileWriter file;
  if (!file.Open(path, 0644, err) || !file.Write("[", err)) return false;
  std::unique_ptr<char[]> buffer(new char[kEncodeBuffer]);
  std::string text;
  for (size_t first = 0; first < removed.size(); first += kChunk) {
    const size_t n = std::min(kChunk, removed.size() - first);
    text.clear();
    if (!EncodeResourceElements(Positions(all, removed.data() + first, n), first, &text, err,
                                buffer.get(), kEncodeBuffer)) {
      file.Abort();
      return false;
    }
    if (!file.Write(text, err)) return false;
  }
  return file.Write("\n]", err) && file.Commit(err);
}

[[noreturn]] void NotLoaded(const std::string& path, const std::string& reason) {
  WriteLog(reason);
  Panic("Unable to load existing Vendrel defintion: " + path);
}

std::string Counted(size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

std::string RemovedFileName(const std::string& target) {
  std::string resolved, err;
  if (!ResolveTarget(target, &resolved, &err)) return "";
  const std::string dir = DirName(resolved);
  return (dir == "/" ? dir : dir + "/") + WorkFileName(BaseName(resolved), "prune");
}

int PruneTree(const std::string& ConfigPath, const std::string& SourcePath,
              const std::string& TargetPath, bool dry_run) {
  SetMemoryUse("reading the configuration");
  configuration config = NewConfiguration();
  if (!ConfigPath.empty()) config.LoadConfig(ConfigPath);
  // An invalid setting stops the run before anything is opened.
  NameKey key = NameKey::kName;
  if (!ParseNameKey(config.names, &key)) FatalLog(InvalidNameKeyText(config.names));

  // Only an existing definition can be pruned: nothing is created for a missing one, and
  // anything but a regular file is refused before it is opened.
  struct stat st;
  if (::stat(TargetPath.c_str(), &st) != 0) {
    NotLoaded(TargetPath, FileOpError("stat", TargetPath, errno));
  }
  if (!S_ISREG(st.st_mode)) NotLoaded(TargetPath, NotRegularFileError(TargetPath, st.st_mode));

  // As in generation, whatever the save needs is settled before the walk: the lock, which
  // keeps a GEN on the same output from being lost, and the temporary file.
  RunLock lock;
  SafeFileWriter file;
  std::string err;
  if (!dry_run && (!lock.Acquire(TargetPath, &err) || !file.Open(TargetPath, 0644, &err))) {
    WriteLog("Error saving to '" + TargetPath + "': " + err);
    Panic("Definition not saved to: " + TargetPath);
  }

  // The definition and its list outlive the run, as generation's do: the process ends right
  // after the result lines and hands its memory back at once.
  struct Run {
    Vendrel v;
    std::optional<ResourcePlacer> placer;
  };
  static Run* kept_run = nullptr;
  delete kept_run;
  kept_run = new Run;
  Vendrel& v = kept_run->v;
  SetMemoryUse("loading '" + TargetPath + "'");
  PackedList loaded;
  {
    auto [definition, load_err] = LoadPacked(config, TargetPath, &loaded, ThreadCount());
    if (!load_err.empty()) NotLoaded(TargetPath, load_err);
    v = std::move(definition);
  }
  if (HasPartRecord(v.Custom)) Panic(PartNotGrown(TargetPath));
  key = KeyInForce(config, &v.Custom, TargetPath);
  // The placer indexes the first resource of each key, the one a file would replace.
  const ResourcePlacer& placer = kept_run->placer.emplace(v, std::move(loaded), ThreadCount());
  const size_t count = placer.size();

  SetMemoryUse("pruning '" + TargetPath + "'");
  const std::string clean_root = CleanPath(SourcePath);
  std::vector<char> matched(count, 0);
  size_t files = 0;
  UnlistedEntries unlisted;
  // Generation's walk with status only: the same entries, the same ones left out (with the
  // same log lines), the output itself left out.
  struct Nothing {};
  TreeScan<Nothing> scan;
  scan.workers = WorkerCount(SourcePath);
  scan.progress = true;
  scan.exclude = IdentityOf(TargetPath);
  scan.in_order = [&](TreeScan<Nothing>::Job& job) {
    bool logged = false;
    const std::string left_out = LeftOutReason(job.path, job.facts, &logged);
    if (!left_out.empty()) {
      if (logged) WriteLog(left_out);
      return;
    }
    ++files;
    const std::string_view name =
        DocumentNameOf(RelativeToRoot(clean_root, job.path, job.name), job.name, key);
    const size_t at = placer.Find(MatchKey(name, FileUrl(name)));
    if (at != ResourcePlacer::kNone) matched[at] = 1;
  };
  scan.failed = [&](const std::string& path, bool, const std::string& failure) {
    // Without its root the tree says nothing of any resource.
    if (path == SourcePath || CleanPath(path) == clean_root) Panic(failure);
    WriteLog(failure);
    unlisted.Add(clean_root, path, failure);
  };
  ScanTree(SourcePath, scan);
  if (files == 0 && unlisted.empty() && count > 0) {
    // An empty or unmounted directory would have every resource removed.
    Panic("No file in '" + SourcePath + "': the " + Counted(count, "resource", "resources") +
          " of '" + TargetPath + "' are kept");
  }

  // What no file matched: removed, but for what may lie below an entry the walk could not
  // list (any resource a file could have, under `name`).
  std::vector<size_t> removed;
  size_t below = 0;
  std::string lines;
  Resource scratch;
  for (size_t i = 0; i < count; ++i) {
    if (matched[i]) continue;
    const Resource& r = placer.At(i, &scratch);
    if (!unlisted.empty() && FileCanHave(r.DocumentName, r.Url, key) &&
        placer.Find(MatchKey(r)) == i &&
        (key == NameKey::kName || unlisted.Over(r.DocumentName) != nullptr)) {
      ++below;
      continue;
    }
    removed.push_back(i);
    lines.append("REMOVED ").append(r.DocumentName).push_back('\n');
  }
  if (below > 0) {
    WriteLog(Counted(below, "resource", "resources") + " of '" + TargetPath +
             "' may lie below directories that could not be listed: kept");
  }

  const bool record_changes = !RecordsNameKey(v.Custom, key);
  if (dry_run) {
    WriteLog("Would remove " + Counted(removed.size(), "resource", "resources") + " of '" +
             TargetPath + "' (dry run: nothing written)");
  } else if (!removed.empty() || record_changes) {
    const std::string removed_path = RemovedFileName(TargetPath);
    if (!removed.empty()) {
      SetMemoryUse("saving '" + removed_path + "'");
      if (!WriteRemoved(placer, removed, removed_path, &err)) {
        WriteLog("Error saving to '" + removed_path + "': " + err);
        Panic("Definition not saved to: " + TargetPath);
      }
    }
    std::vector<size_t> keep;
    keep.reserve(count - removed.size());
    for (size_t i = 0, r = 0; i < count; ++i) {
      if (r < removed.size() && removed[r] == i) {
        ++r;
      } else {
        keep.push_back(i);
      }
    }
    RecordNameKey(&v.Custom, key);
    SetMemoryUse("saving '" + TargetPath + "'");
    const Positions kept(placer, keep.data(), keep.size());
    if (!SaveDefinition(v, file, TargetPath, ThreadCount(), &kept)) {
      Panic("Definition not saved to: " + TargetPath);
    }
    WriteLog("Removed " + Counted(removed.size(), "resource", "resources") + " of '" +
             TargetPath + "' that no file matches" +
             (removed.empty() ? std::string()
                              : ", written to '" + removed_path + "' to be restored by hand"));
  } else {
    WriteLog("Removed 0 resources of '" + TargetPath + "': every resource has its file");
  }
  PrintOut(lines, /*line_feed=*/false);
  return below > 0 ? 1 : 0;
}

}  // namespace vendrel
