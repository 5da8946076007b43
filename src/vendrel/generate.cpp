#include "vendrel/generate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "vendrel/json.h"
#include "vendrel/logging.h"
#include "vendrel/ordered.h"
#include "vendrel/resource.h"
#include "vendrel/runlock.h"
#include "vendrel/safefile.h"
#include "vendrel/scan.h"
#include "vendrel/threads.h"
#include "vendrel/timestamp.h"
#include "vendrel/vendrel.h"

namespace vendrel {
namespace {

// Resources built during generation carry their digest and their record count.
constexpr bool kDigest = true;
constexpr bool kCount = true;
// The resource list grows eight-fold up to this capacity, two-fold beyond.
constexpr size_t kEightFoldUpTo = 64 * 1024;
// The most of a batch file's first line that is read: the bound of reference expansion.
constexpr size_t kBatchLineLimit = size_t{1} << 20;

std::string MatchKey(const Resource& r) { return vendrel::MatchKey(r.DocumentName, r.Url); }

bool EqualsIgnoreCase(std::string_view a, std::string_view word) {
  if (a.size() != word.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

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

// The bytes of the open file `fd` up to its first line feed (or its end), at most
// kBatchLineLimit of them, read through one fixed buffer. A failing read, or one that would
// wait, ends the line where it stands.
std::string ReadFirstLine(int fd) {
  std::string line;
  char buffer[64 * 1024];
  while (line.size() < kBatchLineLimit) {
    const size_t room = std::min(sizeof buffer, kBatchLineLimit - line.size());
    const ssize_t n = ::read(fd, buffer, room);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return line;
    const void* lf = std::memchr(buffer, '\n', static_cast<size_t>(n));
    if (lf != nullptr) {
      line.append(buffer, static_cast<const char*>(lf) - buffer);
      return line;
    }
    line.append(buffer, static_cast<size_t>(n));
  }
  return line;
}

// The batch setting: "@" followed by the path of a file whose first line holds the number,
// or the number itself. `batch` keeps its value when the file does not exist. The file is
// opened without waiting, so a named pipe or a device gives what it has at once.
void ResolveBatch(const std::string& setting, double* batch) {
  if (setting.front() != '@') {
    *batch = parseNumber(setting);
    return;
  }
  const std::string path = setting.substr(1);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
    WriteLog("Batch file '" + setting + "' does not exist");
    return;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) FatalLog("failed to open file: " + FileOpError("open", path, errno));
  const std::string line = ReadFirstLine(fd);
  ::close(fd);
  *batch = parseNumber(line);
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
};

// Describes every entry of the tree at `SourcePath` that is not a directory into the
// definition through `placer`, in walk order, with a progress line on a terminal. The file
// at `TargetPath`, when the walk meets it, is left out. Walk failures and the builder's fatal
// reports end the process here.
// The resources that need no report share the form of the first of them (`*form`, made
// then), and are held packed when they have it; `*form` must outlive the placer's use.
void DescribeTree(const configuration& config, ResourcePlacer& placer,
                  std::optional<CompactForm>* form, const std::string& SourcePath,
                  const std::string& TargetPath) {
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
  // Its resource would hold the digest of the version about to be replaced.
  scan.exclude = IdentityOf(TargetPath);
  scan.after_measure = [&](TreeScan<Described>::Job& job, size_t thread) {
    Described& d = job.payload;
    ResourceClock& clock = clocks[thread];
    const Timestamp now = clock.Now();
    const ResourceDates dates = clock.Dates(now, job.facts);
    d.ready = BuildQuietResource(config, "file://" + job.name, kDigest, kCount, job.facts, now,
                                 dates, &d.resource);
    if (!d.ready) return;
    d.resource.Title = job.name;
    std::call_once(form_made, [&] { form->emplace(d.resource); });
    d.packed = (*form)->Pack(d.resource, &d.compact);
    // Strings are freed here rather than by the thread that places the resource: a packed
    // one goes with the hash of its key alone.
    if (d.packed) {
      d.hash = KeyIndex::Hash(ResourcePlacer::Key(d.resource));
      d.resource = Resource();
    } else {
      d.key = ResourcePlacer::Key(d.resource);
    }
  };
  ResourceClock& own_clock = clocks[workers];
  scan.in_order = [&](TreeScan<Described>::Job& job) {
    Described& d = job.payload;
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
      auto [resource, err] = BuildResource(config, job.path, "file://" + job.name, kDigest,
                                           kCount, job.facts, now, &dates);
      // A file whose resource cannot be built is left out; the builder has reported why.
      if (err.empty()) {
        resource.Title = job.name;
        placer.Place(std::move(resource));
      }
    }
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
  const char* kind = S_ISDIR(st.st_mode)    ? " (a directory)"
                     : S_ISFIFO(st.st_mode) ? " (a named pipe)"
                     : S_ISCHR(st.st_mode)  ? " (a character device)"
                     : S_ISBLK(st.st_mode)  ? " (a block device)"
                     : S_ISSOCK(st.st_mode) ? " (a socket)"
                                            : "";
  WriteLog("Error loading '" + path + "': not a regular file" + kind);
  Panic("Unable to load existing Vendrel defintion: " + path);
}

}  // namespace

// Writing turns every invalid UTF-8 byte into U+FFFD, so comparing raw names would never
// match a name read back from the file, and the resource would be appended again on every
// run. The length prefix keeps ("ab", "c") apart from ("a", "bc").
std::string MatchKey(std::string_view DocumentName, std::string_view Url) {
  const std::string name = ToValidUtf8(DocumentName);
  const std::string url = ToValidUtf8(Url);
  std::string key = std::to_string(name.size());
  key.reserve(key.size() + 1 + name.size() + url.size());
  key.push_back(':');
  key.append(name).append(url);
  return key;
}

ResourceClock::ResourceClock(std::string rule) : rule_(std::move(rule)) {}

Timestamp ResourceClock::Now() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  const int64_t seconds = static_cast<int64_t>(ts.tv_sec);
  if (!now_known_ || seconds != now_seconds_) {
    now_seconds_ = seconds;
    now_offset_ = LocalOffsetAt(seconds);
    now_known_ = true;
  }
  return Timestamp{seconds, static_cast<int32_t>(ts.tv_nsec), now_offset_};
}

ResourceDates ResourceClock::Dates(const Timestamp& now, const FileFacts& facts) {
  ResourceDates dates;
  if (facts.missing || !facts.status_error.empty()) return dates;  // no resource to date
  ModifiedSlot& m = modified_[static_cast<uint64_t>(facts.mtime_seconds) % kModifiedSlots];
  if (!m.known || m.seconds != facts.mtime_seconds) {
    m = ModifiedSlot{true, facts.mtime_seconds, LocalOffsetAt(facts.mtime_seconds)};
  }
  dates.modified = Timestamp{facts.mtime_seconds, facts.mtime_nanos, m.offset};

  // The rule's result depends on `now` only through its second and offset, except that its
  // nanoseconds are either those of `now` or zero; which of the two shows once `now` has
  // nanoseconds that are not zero.
  if (expiry_known_ && now.unix_seconds == expiry_now_.unix_seconds &&
      now.offset_seconds == expiry_now_.offset_seconds) {
    dates.expires = expiry_;
    if (expiry_keeps_nanos_) dates.expires.nanos = now.nanos;
    dates.have_expires = true;
    return dates;
  }
  std::string err;
  Timestamp out;
  // An invalid rule is left to BuildResource, which stops the run in the order of its reports.
  if (!ExpireDateAt(rule_, now, &out, &err)) return dates;
  dates.expires = out;
  dates.have_expires = true;
  if (now.nanos != 0 && (out.nanos == now.nanos || out.nanos == 0)) {
    expiry_known_ = true;
    expiry_now_ = now;
    expiry_ = out;
    expiry_keeps_nanos_ = out.nanos == now.nanos;
  }
  return dates;
}

double parseNumber(std::string_view text) {
  size_t i = 0;
  bool negative = false;
  bool signed_text = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    signed_text = true;
    ++i;
  }
  const std::string_view rest = text.substr(i);
  if (EqualsIgnoreCase(rest, "inf") || EqualsIgnoreCase(rest, "infinity")) {
    const double inf = std::numeric_limits<double>::infinity();
    return negative ? -inf : inf;
  }
  if (!signed_text && EqualsIgnoreCase(rest, "nan")) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  // Decimal notation only; everything strtod would take beyond it (hexadecimal, "nan(...)",
  // leading blanks) is refused here first.
  size_t digits = 0;
  while (i < text.size() && IsDigit(text[i])) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && IsDigit(text[i])) ++i, ++digits;
  }
  if (digits == 0) return 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    size_t exponent_digits = 0;
    while (i < text.size() && IsDigit(text[i])) ++i, ++exponent_digits;
    if (exponent_digits == 0) return 0;
  }
  if (i != text.size()) return 0;
  // The text is well formed, so strtod reads all of it; beyond the range it gives
  // HUGE_VAL, an infinity of the number's sign, and below it zero or a subnormal.
  const std::string copy(text);
  return std::strtod(copy.c_str(), nullptr);
}

double advanceBatch(double batch, double increment) {
  const double sum = batch + increment;
  const double steps = std::round(sum / increment);  // halves away from zero
  return steps * increment;
}

void Vendrel::LoadConfig(const std::string& ConfigPath) {
  // A failed load leaves the configuration as it was; the values are copied all the same.
  config.LoadConfig(ConfigPath);
  Publisher = config.publisher;
  ContactPoint = config.contactPoint;
  AccessLevel = config.accessLevel;
  State = config.state;
  Rights = config.rights;
  if (!config.tags.empty()) Tags = SplitCommas(config.tags);
  Theme = config.theme;
  License = config.license;
  if (!config.batch.empty()) ResolveBatch(config.batch, &Batch);
}

std::pair<Resource, std::string> Vendrel::AddResource(const std::string& Title,
                                                      const std::string& SourcePath,
                                                      const std::string& Url) {
  auto [resource, err] = NewVendrelResource(config, SourcePath, Url, /*excludeHash=*/!kDigest,
                                            /*extendAttributes=*/kCount);
  if (!err.empty()) return {std::move(resource), "Error in adding resource: " + SourcePath};
  resource.Title = Title;
  PlaceResource(resource);
  return {std::move(resource), std::string()};
}

void Vendrel::PlaceResource(Resource resource) { ResourcePlacer(*this).Place(std::move(resource)); }

ResourcePlacer::ResourcePlacer(Vendrel& v) : v_(v) { IndexList(); }

ResourcePlacer::ResourcePlacer(Vendrel& v, PackedList loaded)
    : v_(v), forms_(std::move(loaded.forms)) {
  if (loaded.entries) {
    std::vector<PackedEntry>& entries = *loaded.entries;
    std::vector<Resource>& list = v_.Resources.emplace();
    size_t packed = 0;
    for (const PackedEntry& e : entries) packed += e.full ? 0 : 1;
    ordered_ = packed > 0;
    if (ordered_) {
      order_.reserve(entries.size());
      packed_.reserve(packed);
    }
    list.reserve(entries.size() - packed);
    for (PackedEntry& e : entries) {
      if (e.full) {
        if (ordered_) order_.push_back(list.size());
        list.push_back(std::move(*e.full));
        e.full.reset();
      } else {
        order_.push_back(kPacked | packed_.size());
        packed_.push_back(std::move(e.packed));
      }
    }
    std::vector<PackedEntry>().swap(entries);
  }
  IndexList();
}

void IndexMatchKeys(size_t n, const std::function<std::string(size_t)>& key,
                    std::unordered_map<std::string, size_t>* index, std::vector<char>* first) {
  if (first != nullptr) first->assign(n, 0);
  if (n == 0) return;
  index->reserve(n);
  constexpr size_t kChunk = 8192;
  const size_t chunks = (n + kChunk - 1) / kChunk;
  std::vector<std::vector<std::string>> keys(chunks);
  RunOrdered(
      chunks, ThreadCount(), ThreadCount(),
      [&](size_t c) {
        const size_t to = std::min(n, (c + 1) * kChunk);
        keys[c].reserve(to - c * kChunk);
        for (size_t i = c * kChunk; i < to; ++i) keys[c].push_back(key(i));
      },
      [&](size_t c) {
        for (size_t j = 0; j < keys[c].size(); ++j) {
          const bool added = index->try_emplace(std::move(keys[c][j]), c * kChunk + j).second;
          if (first != nullptr) (*first)[c * kChunk + j] = added ? 1 : 0;
        }
        std::vector<std::string>().swap(keys[c]);
        return true;
      });
}

// How many keys ahead IndexList fetches the index's slots.
constexpr size_t kIndexAhead = 16;

void ResourcePlacer::IndexList() {
  // Only the first resource of each key is ever replaced, so later duplicates (a definition
  // edited by hand) are not indexed. The hashes are made in chunks on threads and indexed
  // in list order.
  const size_t n = size();
  if (n == 0) return;
  index_.Reserve(n);
  constexpr size_t kChunk = 8192;
  const size_t chunks = (n + kChunk - 1) / kChunk;
  std::vector<uint64_t> hashes(n);
  RunOrdered(
      chunks, ThreadCount(), ThreadCount(),
      [&](size_t c) {
        for (size_t i = c * kChunk; i < std::min(n, (c + 1) * kChunk); ++i) {
          hashes[i] = KeyIndex::Hash(KeyAt(i));
        }
      },
      [&](size_t c) {
        const size_t to = std::min(n, (c + 1) * kChunk);
        for (size_t i = c * kChunk; i < to; ++i) {
          // The table is larger than the caches: its slots are fetched a few keys ahead.
          if (i + kIndexAhead < to) index_.Prefetch(hashes[i + kIndexAhead]);
          const auto same = [&](size_t p) { return KeyAt(p) == KeyAt(i); };
          if (index_.Find(hashes[i], same) == KeyIndex::kNone) index_.Insert(hashes[i], i);
        }
        return true;
      });
}

std::string ResourcePlacer::KeyAt(size_t i) const {
  const uint64_t at = ordered_ ? order_[i] : i;
  if ((at & kPacked) == 0) return MatchKey((*v_.Resources)[at]);
  const CompactResource& c = packed_[at & ~kPacked];
  return MatchKey(c.name, "file://" + c.name);
}

namespace {

bool IsAscii(std::string_view s) {
  for (const char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

bool ResourcePlacer::KeyIsOf(size_t i, const CompactResource& c) const {
  const uint64_t at = ordered_ ? order_[i] : i;
  // Two packed resources with names in ASCII (their own written form) have one key exactly
  // when they have one name.
  if ((at & kPacked) != 0 && IsAscii(c.name)) {
    const std::string& name = packed_[at & ~kPacked].name;
    if (IsAscii(name)) return name == c.name;
  }
  return KeyIs(i, MatchKey(c.name, "file://" + c.name));
}

bool ResourcePlacer::KeyIs(size_t i, std::string_view key) const {
  const uint64_t at = ordered_ ? order_[i] : i;
  if ((at & kPacked) == 0) return MatchKey((*v_.Resources)[at]) == key;
  const std::string& name = packed_[at & ~kPacked].name;
  if (!IsAscii(name)) return KeyAt(i) == key;
  // An ASCII name is its own valid form: the key is its length, ':', the name and the URL.
  constexpr std::string_view kScheme = "file://";
  char digits[24];
  const size_t d = static_cast<size_t>(
      std::to_chars(digits, digits + sizeof digits, name.size()).ptr - digits);
  const size_t n = name.size();
  return key.size() == d + 1 + n + kScheme.size() + n &&
         key.compare(0, d, digits, d) == 0 && key[d] == ':' &&
         key.compare(d + 1, n, name) == 0 &&
         key.compare(d + 1 + n, kScheme.size(), kScheme) == 0 &&
         key.compare(d + 1 + n + kScheme.size(), n, name) == 0;
}

size_t ResourcePlacer::Lookup(uint64_t h, std::string_view key) const {
  return index_.Find(h, [&](size_t p) { return KeyIs(p, key); });
}

std::string ResourcePlacer::Key(const Resource& resource) { return MatchKey(resource); }

void ResourcePlacer::Place(Resource resource) {
  std::string key = MatchKey(resource);
  Place(&resource, std::move(key));
}

template <class T>
void ResourcePlacer::Grow(std::vector<T>* items) {
  if (items->size() < items->capacity()) return;
  // The list grows eight-fold while it is small rather than two-fold: a resource is costly
  // to move, while list capacity that is never used is never touched, so it costs no
  // memory. Beyond that, two-fold, so that no single request for address space is out of
  // proportion.
  const size_t capacity = items->capacity();
  items->reserve(capacity < 64 ? 64 : capacity * (capacity < kEightFoldUpTo ? 8 : 2));
}

void ResourcePlacer::Place(Resource* resource, std::string key) {
  if (!v_.Resources) v_.Resources.emplace();
  std::vector<Resource>& list = *v_.Resources;
  const uint64_t h = KeyIndex::Hash(key);
  const size_t found = Lookup(h, key);
  if (found != KeyIndex::kNone) {
    if (!ordered_) {
      std::swap(list[found], *resource);
      return;
    }
    uint64_t& at = order_[found];
    if ((at & kPacked) == 0) {
      std::swap(list[at], *resource);
      return;
    }
    at = list.size();  // the packed one it replaces stays unused
  } else {
    index_.Insert(h, ordered_ ? order_.size() : list.size());
    if (ordered_) {
      Grow(&order_);
      order_.push_back(list.size());
    }
  }
  Grow(&list);
  list.push_back(std::move(*resource));
}

void ResourcePlacer::Place(CompactResource* resource, std::string key, Resource* replaced) {
  Place(resource, KeyIndex::Hash(key), replaced);
}

void ResourcePlacer::Place(CompactResource* resource, uint64_t hash, Resource* replaced) {
  if (!v_.Resources) v_.Resources.emplace();
  std::vector<Resource>& list = *v_.Resources;
  if (!ordered_) {
    ordered_ = true;
    order_.reserve(list.capacity());
    for (size_t i = 0; i < list.size(); ++i) order_.push_back(i);
  }
  const size_t found = index_.Find(hash, [&](size_t p) { return KeyIsOf(p, *resource); });
  if (found != KeyIndex::kNone) {
    uint64_t& at = order_[found];
    if ((at & kPacked) != 0) {
      packed_[at & ~kPacked] = std::move(*resource);
      return;
    }
    // The one held in full leaves an empty resource behind, unused.
    *replaced = std::move(list[at]);
    list[at] = Resource();
    at = kPacked | packed_.size();
  } else {
    index_.Insert(hash, order_.size());
    Grow(&order_);
    order_.push_back(kPacked | packed_.size());
  }
  packed_.push_back(std::move(*resource));
}

size_t ResourcePlacer::size() const {
  if (ordered_) return order_.size();
  return v_.Resources ? v_.Resources->size() : 0;
}

const Resource& ResourcePlacer::At(size_t i, Resource* scratch) const {
  if (!ordered_) return (*v_.Resources)[i];
  const uint64_t at = order_[i];
  if ((at & kPacked) == 0) return (*v_.Resources)[at];
  const CompactResource& c = packed_[at & ~kPacked];
  c.form->Unpack(c, scratch);
  return *scratch;
}

bool ProcessDirectory(const std::string& ConfigPath, const std::string& SourcePath,
                      bool /*Recursive*/, const std::string& TargetPath) {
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
  if (StopUnlessRegularOrMissing(TargetPath)) {
    SetMemoryUse("loading '" + TargetPath + "'");
    auto [loaded, load_err] = LoadPacked(v.config, TargetPath, &loaded_list);
    if (!load_err.empty()) Panic("Unable to load existing Vendrel defintion: " + TargetPath);
    v = std::move(loaded);
    // Advanced with the step of the configuration in force before the reload.
    v.Batch = advanceBatch(v.Batch, v.config.batchInc);
    // The reloaded configuration reaches only the resources built below.
    SetMemoryUse("reading the configuration");
    v.config.LoadConfig(ConfigPath);
  } else if (!ConfigPath.empty()) {
    v.LoadConfig(ConfigPath);
  }

  SetMemoryUse("describing '" + SourcePath + "'");
  ResourcePlacer& placer = kept->placer.emplace(v, std::move(loaded_list));
  DescribeTree(v.config, placer, &kept->form, SourcePath, TargetPath);
  // The progress line is gone before Save reports anything.
  SetMemoryUse("saving '" + TargetPath + "'");
  return v.Save(file, TargetPath, &placer);
}

}  // namespace vendrel
