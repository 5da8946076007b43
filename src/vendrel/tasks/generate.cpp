#include "vendrel/tasks/generate.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "vendrel/formats/batch.h"
#include "vendrel/formats/compact.h"
#include "vendrel/base/diskwrite.h"
#include "vendrel/formats/definition_file.h"
#include "vendrel/base/fast_paths.h"
#include "vendrel/base/fatal.h"
#include "vendrel/formats/keyindex.h"
#include "vendrel/base/logging.h"
#include "vendrel/formats/matchkey.h"
#include "vendrel/formats/names_record.h"
#include "vendrel/formats/naming.h"
#include "vendrel/tasks/part.h"
#include "vendrel/base/paths.h"
#include "vendrel/formats/placer.h"
#include "vendrel/base/process_guards.h"
#include "vendrel/tree/resource.h"
#include "vendrel/tree/resource_clock.h"
#include "vendrel/durable/runlock.h"
#include "vendrel/durable/safefile.h"
#include "vendrel/tasks/save_ahead.h"
#include "vendrel/tree/scan.h"
#include "vendrel/formats/shared_names.h"
#include "vendrel/base/textfile.h"
#include "vendrel/base/thread_start.h"
#include "vendrel/formats/threads.h"
#include "vendrel/formats/vendrel.h"
#include "vendrel/tree/walk.h"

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
  PriorFile prior;  // for a task's own per-file steps only
  bool reused = false;
};

// Where the files of one run came from, by the position their resources took: enough to name
// a file whose resource a later file replaced. Under `name` a resource's DocumentName gives
// the file's name, and its directory is kept, as the text its path has before the name (the
// directories in the order the walk met them, one entry per run of files of one directory);
// under `path` the DocumentName is the path below the root.
class Origins {
 public:
  Origins(NameKey key, const std::string& clean_root) : key_(key), clean_root_(clean_root) {}

  // The file at `path` named `name` was placed at `position`.
  void Placed(size_t position, const std::string& path, const std::string& name) {
    if (key_ == NameKey::kPath) return;
    const std::string_view before =
        path.size() >= name.size() &&
                std::string_view(path).substr(path.size() - name.size()) == name
            ? std::string_view(path).substr(0, path.size() - name.size())
            : std::string_view();
    if (prefixes_.empty() || prefixes_.back() != before) prefixes_.emplace_back(before);
    if (position >= prefix_at_.size()) prefix_at_.resize(position + 1, 0);
    prefix_at_[position] = static_cast<uint32_t>(prefixes_.size() - 1);
  }

  // The path of the file whose resource, named `document_name`, stood at `position`.
  std::string PathAt(size_t position, const std::string& document_name) const {
    if (key_ == NameKey::kPath) {
      if (clean_root_ == ".") return document_name;
      if (clean_root_ == "/") return "/" + document_name;
      return clean_root_ + "/" + document_name;
    }
    return prefixes_[prefix_at_[position]] + document_name;
  }

 private:
  NameKey key_;
  std::string clean_root_;
  std::vector<std::string> prefixes_;
  std::vector<uint32_t> prefix_at_;
};

// Whether a resource's pair is one that `path` gives a file below the root and `name` never
// does: a DocumentName of more than one element, the Url FileUrl of it.
bool KeyedByPath(std::string_view name, std::string_view url) {
  return name.find('/') != std::string_view::npos &&
         url.size() == kFileScheme.size() + name.size() &&
         url.substr(0, kFileScheme.size()) == kFileScheme &&
         url.substr(kFileScheme.size()) == name;
}

// Describes every entry of the tree at `SourcePath` that is not a directory into the
// definition through `placer`, in walk order, with a progress line on a terminal, each named
// as `key` says (naming.h). The file at `TargetPath`, when the walk meets it, is left out.
// Walk failures and the builder's fatal reports end the process here. Files whose resource a
// later file of the run replaced are counted in `*shared`; `*name_keyed` is told of every
// file placed.
// The resources that need no report share the form of the first of them (`*form`, made
// then), and are held packed when they have it; `*form` must outlive the placer's use.
// `ahead`, when not null, is told of every placement.
void DescribeTree(const configuration& config, NameKey key, ResourcePlacer& placer,
                  std::optional<CompactForm>* form, const std::string& SourcePath,
                  const std::string& TargetPath, const GenerationSteps& steps,
                  SharedNames* shared, NameKeyedCount* name_keyed, SaveAhead* ahead) {
  // Every file costs MeasureFile, the resource (identifier, dates, settings, title) and its
  // match key on the thread that measured it, and only its placement on this thread, in walk
  // order. A file that needs a report is built here, where the reports keep walk order.
  const size_t workers = WorkerCount(SourcePath);
  std::vector<ResourceClock> clocks(workers + 1, ResourceClock(config.expires));
  std::once_flag form_made;
  const std::string clean_root = CleanPath(SourcePath);
  Origins origins(key, clean_root);
  const bool pack = FastPathOn(FastPath::kPacked);
  std::atomic<bool> any_packed{false};
  size_t hints = 0;
  TreeScan<Described> scan;
  scan.workers = workers;
  scan.digest = kDigest;
  scan.count = kCount;
  scan.progress = true;
  scan.filter = steps.filter;
  // Its resource would hold the digest of the version about to be replaced.
  scan.exclude = IdentityOf(TargetPath);
  scan.after_measure = [&](TreeScan<Described>::Job& job, size_t thread) {
    Described& d = job.payload;
    ResourceClock& clock = clocks[thread];
    const Timestamp now = clock.Now();
    const ResourceDates dates = clock.Dates(now, job.facts);
    FileNames names = NamesOf(RelativeToRoot(clean_root, job.path, job.name), job.name, key);
    d.ready = BuildQuietResource(config, names.Url, kDigest, kCount, job.facts, now, dates,
                                 &d.resource);
    if (!d.ready) return;
    d.resource.DocumentName = std::move(names.DocumentName);
    d.resource.Title = std::move(names.Title);
    std::call_once(form_made, [&] { form->emplace(d.resource); });
    d.packed = pack && (*form)->Pack(d.resource, &d.compact);
    if (d.packed && !any_packed.load(std::memory_order_relaxed)) any_packed.store(true);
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
  if (FastPathOn(FastPath::kIndexLookAhead)) {
    scan.ahead = [&](const TreeScan<Described>::Job& job) {
      const Described& d = job.payload;
      if (!d.ready || !d.packed) return;
      placer.Prefetch(d.hash);
      const char* const from = reinterpret_cast<const char*>(&d.compact);
      for (size_t at = 0; at < sizeof d.compact; at += 64) __builtin_prefetch(from + at);
      ++hints;
    };
  }
  if (steps.hand_out) {
    scan.hand_out = [&](TreeScan<Described>::Job& job) {
      steps.hand_out(job.path, &job.payload.prior);
    };
  }
  if (steps.measure) {
    scan.measure = [&](TreeScan<Described>::Job& job, int dirfd, const EntryLocation& where,
                       ContentBuffer& buffer) {
      job.facts = steps.measure(dirfd, where, job.path, job.payload.prior, buffer,
                                scan.exclude, &job.payload.reused);
    };
  }
  ResourceClock& own_clock = clocks[workers];
  scan.in_order = [&](TreeScan<Described>::Job& job) {
    Described& d = job.payload;
    bool placed = true;
    Placement placement;
    if (d.ready) {
      d.ready = false;
      // A resource it replaces is left in the payload, freed by the next worker to fill it.
      if (d.packed) {
        placement = placer.Place(&d.compact, d.hash, &d.resource);
      } else {
        placement = placer.Place(&d.resource, std::move(d.key));
      }
    } else {
      const Timestamp now = own_clock.Now();
      const ResourceDates dates = own_clock.Dates(now, job.facts);
      FileNames names = NamesOf(RelativeToRoot(clean_root, job.path, job.name), job.name, key);
      auto [resource, err] = BuildResource(config, job.path, names.Url, kDigest, kCount,
                                           job.facts, now, &dates);
      // A file whose resource cannot be built is left out; the builder has reported why.
      if (err.empty()) {
        resource.DocumentName = std::move(names.DocumentName);
        resource.Title = std::move(names.Title);
        placement = placer.Place(std::move(resource));
      } else {
        placed = false;
      }
    }
    if (placed) {
      if (ahead != nullptr) ahead->Placed(placement.position);
      if (placement.replaced_placed) {
        shared->Add(origins.PathAt(placement.position, placement.replaced_name), job.path);
      }
      origins.Placed(placement.position, job.path, job.name);
      name_keyed->Placed(RelativeToRoot(clean_root, job.path, job.name), job.name);
    }
    if (steps.described) steps.described(job.path, job.facts, d.prior, placed, d.reused);
  };
  ScanTree(SourcePath, scan);
  if (hints > 0) NoteFastPath(FastPath::kIndexLookAhead);
  if (any_packed.load()) NoteFastPath(FastPath::kPacked);
}

// The cached pages of the file at a path dropped on a thread of its own (DropCachedPages).
// Once done the thread waits until the object lets it go: a run that ends the process before
// (a fatal report) leaves it waiting, not ended and never joined, which a thread checker
// reports as a thread left behind.
class DropReplacedPages {
 public:
  DropReplacedPages() = default;
  ~DropReplacedPages() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      let_go_ = true;
    }
    let_go_cv_.notify_one();
    thread_.Join();
  }
  DropReplacedPages(const DropReplacedPages&) = delete;
  DropReplacedPages& operator=(const DropReplacedPages&) = delete;

  // Without a thread to be had, nothing is dropped.
  void Start(const std::string& path) {
    thread_.Start([this, path] {
      struct stat st;
      std::string ignored;
      const int fd = OpenRegularFile(path, &st, &ignored);
      if (fd >= 0) {
        DropCachedPages(fd);
        ::close(fd);
        NoteFastPath(FastPath::kDropReplacedPages);
      }
      std::unique_lock<std::mutex> lock(mu_);
      let_go_cv_.wait(lock, [this] { return let_go_; });
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable let_go_cv_;
  bool let_go_ = false;  // under mu_
  Thread thread_;        // last: joined before the rest goes
};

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

// The line for `count` resources of the definition at `path` keyed as the other setting
// than `key` keys them.
std::string OtherKeyLine(const std::string& path, NameKey key, size_t count) {
  const bool by_path = key == NameKey::kPath;
  return std::to_string(count) + (count == 1 ? " resource" : " resources") + " of '" + path +
         "' " + (count == 1 ? "is" : "are") + " keyed by " +
         (by_path ? "file name" : "path") + ", not by " + (by_path ? "path" : "file name") +
         " as names = " + std::string(NameKeyText(key)) + " keys them: kept, " +
         (count == 1 ? "it" : "they") + " will not be replaced";
}

}  // namespace

namespace {

// The publisher-level values, the tags and the batch of the definition's configuration,
// copied into the definition.
void CopyConfig(Vendrel& v) {
  const configuration& config = v.config;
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

}  // namespace

NameKeyedCount::NameKeyedCount(NameKey key, const ResourcePlacer& placer)
    : placer_(placer), probe_(key == NameKey::kPath && placer.size() > 0) {}

void NameKeyedCount::Placed(std::string_view relative, std::string_view name) {
  if (!probe_ || relative == name) return;
  const size_t at = placer_.Find(MatchKey(name, FileUrl(name)));
  if (at == ResourcePlacer::kNone || placer_.Placed(at)) return;
  if (found_.size() <= at) found_.resize(placer_.size(), 0);
  found_[at] = 1;
}

size_t NameKeyedCount::Count() const {
  size_t count = 0;
  for (size_t i = 0; i < found_.size(); ++i) count += found_[i] != 0 && !placer_.Placed(i) ? 1 : 0;
  return count;
}

void LoadConfig(Vendrel& v, const std::string& ConfigPath) {
  // A file that does not exist leaves the configuration as it was; the values are copied all
  // the same.
  v.config.LoadConfig(ConfigPath);
  CopyConfig(v);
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
                      bool /*Recursive*/, const std::string& TargetPath) {
  return RunGeneration(ConfigPath, SourcePath, TargetPath, GenerationSteps());
}

bool RunGeneration(const std::string& ConfigPath, const std::string& SourcePath,
                   const std::string& TargetPath, const GenerationSteps& steps) {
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
  // The file named with -c is read before any file is made: one that cannot be read stops
  // the run there (LoadConfig). Loaded now or after the output, the configuration is the
  // same: the output's load carries the configuration in force over.
  if (!ConfigPath.empty()) v.config.LoadConfig(ConfigPath);
  // Whatever the save needs is settled before the walk reads a file: the output, when it
  // exists, can be loaded without waiting; this run holds it; its directory has taken the
  // temporary file, which stays open until the save.
  StopUnlessRegularOrMissing(TargetPath);
  PackedList loaded_list;  // the resources of an existing output
  RunLock lock;
  DropReplacedPages drop_replaced;  // ends before the lock is let go
  if (!lock.Acquire(TargetPath, &err)) return not_saved();
  SafeFileWriter file;
  if (!file.Open(TargetPath, 0644, &err)) return not_saved();

  // Looked at again: the run that held the lock before may have written it meanwhile.
  const bool exists = StopUnlessRegularOrMissing(TargetPath) && !steps.fresh;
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
    // The text loaded is in memory now. Its pages in the cache would be freed by the rename
    // at the end, on this thread, once the walk is over (0.1 s for a gigabyte); dropped now,
    // on a thread of its own, they are freed while the walk goes on.
    if (FastPathOn(FastPath::kDropReplacedPages)) drop_replaced.Start(TargetPath);
    // A part is the input of MERGE: grown by a run of its own, it would merge as the part it
    // no longer is.
    if (HasPartRecord(v.Custom)) Panic(PartNotGrown(TargetPath));
    loaded_batch = v.Batch;
    // Advanced with the step of the configuration in force before the reload.
    v.Batch = advanceBatch(v.Batch, v.config.batchInc);
    // The reloaded configuration (-c, loaded above, or else "vendrel.ini") reaches only the
    // resources built below.
    SetMemoryUse("reading the configuration");
    if (ConfigPath.empty()) v.config.LoadConfig(ConfigPath);
  } else if (!ConfigPath.empty()) {
    CopyConfig(v);
  }

  // The configuration's key when it sets one, else the one the output records; the
  // definition then records the key it is written under, and the settings a part carries
  // and MERGE compares name it.
  const NameKey key = KeyInForce(v.config, exists ? &v.Custom : nullptr, TargetPath);
  v.config.names = std::string(NameKeyText(key));
  RecordNameKey(&v.Custom, key);

  if (steps.ready) steps.ready(exists, v.Uid, loaded_batch, v.Batch);

  SetMemoryUse("describing '" + SourcePath + "'");
  ResourcePlacer& placer = kept->placer.emplace(v, std::move(loaded_list), ThreadCount());
  SharedNames shared;
  NameKeyedCount name_keyed(key, placer);
  size_t written = 0;  // resources whose text is in the file already
  {
    // The text goes to the file while the resources are placed, where the steps allow.
    std::optional<SaveAhead> ahead;
    if (steps.WritesAhead() && FastPathOn(FastPath::kWriteAhead)) {
      ahead.emplace(v, file, placer, ThreadCount() / 4);
    }
    if (steps.fill) {
      steps.fill(v, placer, shared, name_keyed, ahead ? &*ahead : nullptr);
    } else {
      DescribeTree(v.config, key, placer, &kept->form, SourcePath, TargetPath, steps, &shared,
                   &name_keyed, ahead ? &*ahead : nullptr);
    }
    if (ahead && !ahead->Finish(&written, &err)) return not_saved();
    if (written > 0) NoteFastPath(FastPath::kWriteAhead);
  }
  if (shared.count() > 0) WriteLog(shared.LogLine());
  const size_t path_keyed =
      key == NameKey::kName && exists ? placer.CountUnplaced(KeyedByPath) : 0;
  if (name_keyed.Count() > 0 || path_keyed > 0) {
    WriteLog(OtherKeyLine(TargetPath, key, name_keyed.Count() + path_keyed));
  }
  if (steps.finish) steps.finish(v, shared, placer);
  // The progress line is gone before SaveDefinition reports anything.
  SetMemoryUse("saving '" + TargetPath + "'");
  const ResourceSource& list = steps.saved_list ? steps.saved_list(placer) : placer;
  if (!SaveDefinition(v, file, TargetPath, ThreadCount(), &list, written)) return false;
  if (steps.saved) steps.saved();
  return true;
}

}  // namespace vendrel
