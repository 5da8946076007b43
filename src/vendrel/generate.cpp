#include "vendrel/generate.h"

#include <sys/stat.h>

#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "vendrel/batch.h"
#include "vendrel/compact.h"
#include "vendrel/definition_file.h"
#include "vendrel/keyindex.h"
#include "vendrel/logging.h"
#include "vendrel/matchkey.h"
#include "vendrel/placer.h"
#include "vendrel/resource.h"
#include "vendrel/resource_clock.h"
#include "vendrel/runlock.h"
#include "vendrel/safefile.h"
#include "vendrel/scan.h"
#include "vendrel/textfile.h"
#include "vendrel/threads.h"
#include "vendrel/vendrel.h"

namespace vendrel {
namespace {

// Resources built during generation carry their digest and their record count.
constexpr bool kDigest = true;
constexpr bool kCount = true;

// Splits at every comma, keeping blanks and empty parts.
std::vector<std::string> SplitCommas(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    if (comma == std::string::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
}

// What a worker made of one file: the resource (packed when it has the run's form) and its
// match key (for a packed one, the key's hash), when the file needed no report (`ready`);
// otherwise the owner builds it with its reports.
struct Described {
  // What placing a packed resource reads comes first, in as few cache lines as it takes.
  bool ready = false;
  bool packed = false;
  uint64_t hash = 0;  // of the match key, for a packed resource
  CompactResource compact;
  Resource resource;
  std::string key;  // the match key, for one held in full
  PriorFile prior;  // with GenerationHooks only
  bool reused = false;
};

// Describes every entry of the tree at `SourcePath` that is not a directory into the
// definition through `placer`, in walk order, with a progress line on a terminal. The file
// at `TargetPath`, when the walk meets it, is left out. Walk failures and the builder's fatal
// reports end the process here.
// The resources that need no report share the form of the first of them (`*form`, made
// then), and are held packed when they have it; `*form` must outlive the placer's use.
void DescribeTree(const configuration& config, ResourcePlacer& placer,
                  std::optional<CompactForm>* form, const std::string& SourcePath,
                  const std::string& TargetPath, GenerationHooks* hooks,
                  const WalkFilter& filter) {
  // Every file costs MeasureFile, the resource (identifier, dates, settings, title) and its
  // match key on the thread that measured it, and only its placement on this thread, in walk
  // order. A file that needs a report is built here, where the reports keep walk order.
  const size_t workers = WorkerCount(SourcePath);
  std::vector<ResourceClock> clocks(workers + 1, ResourceClock(config.expires));
  std::once_flag form_made;
  TreeScan<Described> scan;
  scan.workers = workers;
  scan.digest = kDigest;
  scan.count = kCount;
  scan.progress = true;
  scan.filter = filter;
  // Its resource would hold the digest of the version about to be replaced.
  scan.exclude = IdentityOf(TargetPath);
  scan.after_measure = [&](TreeScan<Described>::Job& job, size_t thread) {
    Described& d = job.payload;
    ResourceClock& clock = clocks[thread];
    const Timestamp now = clock.Now();
    const ResourceDates dates = clock.Dates(now, job.facts);
    d.ready = BuildQuietResource(config, FileUrl(job.name), kDigest, kCount, job.facts, now,
                                 dates, &d.resource);
    if (!d.ready) return;
    d.resource.Title = job.name;
    std::call_once(form_made, [&] { form->emplace(d.resource); });
    d.packed = (*form)->Pack(d.resource, &d.compact);
    // Strings are freed here rather than by the thread that places the resource: a packed
    // one goes with the hash of its key alone.
    if (d.packed) {
      d.hash = KeyIndex::Hash(MatchKey(d.resource));
      d.resource = Resource();
    } else {
      d.key = MatchKey(d.resource);
    }
  };
  // The first probe of the placer's index is, in a large definition, a wait on memory:
  // started a few files early, it overlaps with placing those. The packed resource, written
  // on another CPU, is fetched too.
  scan.ahead = [&](const TreeScan<Described>::Job& job) {
    const Described& d = job.payload;
    if (!d.ready || !d.packed) return;
    placer.Prefetch(d.hash);
    const char* const from = reinterpret_cast<const char*>(&d.compact);
    for (size_t at = 0; at < sizeof d.compact; at += 64) __builtin_prefetch(from + at);
  };
  if (hooks != nullptr) {
    scan.hand_out = [&](TreeScan<Described>::Job& job) {
      hooks->HandOut(job.path, &job.payload.prior);
    };
    scan.measure = [&](TreeScan<Described>::Job& job, int dirfd, const EntryLocation& where,
                       ContentBuffer& buffer) {
      job.facts = hooks->Measure(dirfd, where, job.path, job.payload.prior, buffer,
                                 scan.exclude, &job.payload.reused);
    };
  }
  ResourceClock& own_clock = clocks[workers];
  scan.in_order = [&](TreeScan<Described>::Job& job) {
    Described& d = job.payload;
    bool placed = true;
    if (d.ready) {
      d.ready = false;
      // A resource it replaces is left in the payload, freed by the next worker to fill it.
      if (d.packed) {
        placer.Place(&d.compact, d.hash, &d.resource);
      } else {
        placer.Place(&d.resource, std::move(d.key));
      }
    } else {
      const Timestamp now = own_clock.Now();
      const ResourceDates dates = own_clock.Dates(now, job.facts);
      auto [resource, err] = BuildResource(config, job.path, FileUrl(job.name), kDigest,
                                           kCount, job.facts, now, &dates);
      // A file whose resource cannot be built is left out; the builder has reported why.
      if (err.empty()) {
        resource.Title = job.name;
        placer.Place(std::move(resource));
      } else {
        placed = false;
      }
    }
    if (hooks != nullptr) hooks->Described(job.path, job.facts, placed, d.reused);
  };
  ScanTree(SourcePath, scan);
}

// Whether the output at `path` exists (its status can be read, links followed). One that
// exists but is not a regular file (a directory, a named pipe, a device) ends the run with a
// fatal stop before anything opens it, since reading a pipe or a device could wait for ever.
bool StopUnlessRegularOrMissing(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  if (S_ISREG(st.st_mode)) return true;
  WriteLog("Error loading '" + path + "': not a regular file" +
           std::string(NodeKind(st.st_mode)));
  Panic("Unable to load existing Vendrel defintion: " + path);
}

}  // namespace

void LoadConfig(Vendrel& v, const std::string& ConfigPath) {
  // A failed load leaves the configuration as it was; the values are copied all the same.
  configuration& config = v.config;
  config.LoadConfig(ConfigPath);
  v.Publisher = config.publisher;
  v.ContactPoint = config.contactPoint;
  v.AccessLevel = config.accessLevel;
  v.State = config.state;
  v.Rights = config.rights;
  if (!config.tags.empty()) v.Tags = SplitCommas(config.tags);
  v.Theme = config.theme;
  v.License = config.license;
  if (!config.batch.empty()) ResolveBatch(config.batch, &v.Batch);
}

std::pair<Resource, std::string> AddResource(Vendrel& v, const std::string& Title,
                                             const std::string& SourcePath,
                                             const std::string& Url) {
  auto [resource, err] = NewVendrelResource(v.config, SourcePath, Url, /*excludeHash=*/!kDigest,
                                            /*extendAttributes=*/kCount);
  if (!err.empty()) return {std::move(resource), "Error in adding resource: " + SourcePath};
  resource.Title = Title;
  PlaceResource(v, resource);
  return {std::move(resource), std::string()};
}

bool ProcessDirectory(const std::string& ConfigPath, const std::string& SourcePath,
                      bool /*Recursive*/, const std::string& TargetPath,
                      GenerationHooks* hooks) {
  return RunGeneration(ConfigPath, SourcePath, TargetPath, hooks, GenerationRun());
}

bool RunGeneration(const std::string& ConfigPath, const std::string& SourcePath,
                   const std::string& TargetPath, GenerationHooks* hooks,
                   const GenerationRun& run) {
  // The definition outlives the run: freeing a hundred thousand resources one by one costs
  // a tenth of the run, while the process ends right after the result lines and hands all of
  // its memory back at once. So it is kept, reachable from here (no leak to a checker),
  // until the next call or the end of the process.
  struct Run {
    Vendrel v = NewVendrel();
    std::optional<CompactForm> form;       // of the resources held packed
    std::optional<ResourcePlacer> placer;  // its index is as large as the list
  };
  SetMemoryUse("reading the configuration");
  static Run* kept = nullptr;
  delete kept;
  kept = new Run;
  Vendrel& v = kept->v;
  std::string err;
  auto not_saved = [&] {
    WriteLog("Error saving to '" + TargetPath + "': " + err);
    return false;
  };
  // Whatever the save needs is settled before the walk reads a file: the output, when it
  // exists, can be loaded without waiting; this run holds it; its directory has taken the
  // temporary file, which stays open until the save.
  StopUnlessRegularOrMissing(TargetPath);
  PackedList loaded_list;  // the resources of an existing output
  RunLock lock;
  if (!lock.Acquire(TargetPath, &err)) return not_saved();
  SafeFileWriter file;
  if (!file.Open(TargetPath, 0644, &err)) return not_saved();

  // Looked at again: the run that held the lock before may have written it meanwhile.
  const bool exists = StopUnlessRegularOrMissing(TargetPath) && !run.fresh;
  double loaded_batch = 0;
  if (exists) {
    SetMemoryUse("loading '" + TargetPath + "'");
    auto [loaded, load_err] = LoadPacked(v.config, TargetPath, &loaded_list, ThreadCount());
    if (!load_err.empty()) {
      // The reason first, as VERIFY gives it for the same file.
      WriteLog(load_err);
      Panic("Unable to load existing Vendrel defintion: " + TargetPath);
    }
    v = std::move(loaded);
    loaded_batch = v.Batch;
    // Advanced with the step of the configuration in force before the reload.
    v.Batch = advanceBatch(v.Batch, v.config.batchInc);
    // The reloaded configuration reaches only the resources built below.
    SetMemoryUse("reading the configuration");
    v.config.LoadConfig(ConfigPath);
  } else if (!ConfigPath.empty()) {
    LoadConfig(v, ConfigPath);
  }

  if (hooks != nullptr) hooks->Ready(exists, v.Uid, loaded_batch, v.Batch);

  SetMemoryUse("describing '" + SourcePath + "'");
  ResourcePlacer& placer = kept->placer.emplace(v, std::move(loaded_list), ThreadCount());
  if (run.fill) {
    run.fill(v, placer);
  } else {
    DescribeTree(v.config, placer, &kept->form, SourcePath, TargetPath, hooks, run.filter);
  }
  if (run.finish) run.finish(v);
  // The progress line is gone before SaveDefinition reports anything.
  SetMemoryUse("saving '" + TargetPath + "'");
  if (!SaveDefinition(v, file, TargetPath, ThreadCount(), &placer)) return false;
  if (hooks != nullptr) hooks->Saved();
  return true;
}

}  // namespace vendrel
