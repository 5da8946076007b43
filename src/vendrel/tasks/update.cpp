#include "vendrel/tasks/update.h"

#include <sys/stat.h>

#include <atomic>
#include <optional>
#include <string_view>

#include "vendrel/tasks/generate.h"
#include "vendrel/durable/leftovers.h"
#include "vendrel/base/logging.h"
#include "vendrel/base/paths.h"
#include "vendrel/tree/resource.h"
#include "vendrel/formats/statefile.h"
#include "vendrel/tree/walk.h"

namespace vendrel {
namespace {

std::atomic<int64_t> margin_for_tests{-1};

int64_t Nanos(int64_t seconds, int64_t nanos) { return seconds * 1000000000 + nanos; }

// UPDATE's state of one run; its members are the steps it changes in generation (Steps).
class Update {
 public:
  Update(const std::string& source, const std::string& target)
      : source_(source), root_(CleanPath(source)), root_name_(BaseName(source)),
        target_(target) {}

  void Ready(bool loaded, const std::string& uid, double loaded_batch, double batch) {
    const std::string path = StatePath(target_);
    struct stat root;
    const bool root_known = ::stat(source_.c_str(), &root) == 0;
    std::string err;
    if (!path.empty()) {
      // Left by a run that was stopped; this run holds the output's lock.
      RemoveLeftoverTemporaries(path);
      if (writer_.emplace().Open(path, &start_ns_, &err)) {
        StateHeader header;
        header.source = source_;
        header.root_device = root_known ? root.st_dev : 0;
        header.root_inode = root_known ? root.st_ino : 0;
        header.start_ns = start_ns_;
        header.definition_uid = uid;
        header.batch = batch;
        writer_->SetHeader(header);
      } else {
        writer_.reset();
        WriteLog("Error saving to '" + path + "': " + err);
      }
    }
    std::string why;
    if (path.empty()) {
      why = "its path cannot be resolved";
    } else if (!reader_.Open(path, &why)) {
    } else if (!root_known || reader_.header().root_device != root.st_dev ||
               reader_.header().root_inode != root.st_ino) {
      why = "it is of another source ('" + reader_.header().source + "')";
    } else if (!loaded || reader_.header().definition_uid != uid ||
               reader_.header().batch != loaded_batch) {
      why = "it does not match the definition";
    }
    if (!why.empty()) {
      WriteLog("No state of the last run for '" + target_ + "' (" + why +
               "): every file is read");
      return;
    }
    const int64_t margin =
        margin_for_tests.load() >= 0 ? margin_for_tests.load() : kUnchangedMargin;
    limit_ns_ = reader_.header().start_ns - margin;
    have_next_ = reader_.Next(&next_);
  }

  void HandOut(const std::string& path, PriorFile* prior) {
    prior->present = false;
    if (!have_next_) return;
    const std::string_view relative = Relative(path);
    // A state written before the root that is one file was recorded by its name holds ""
    // for it: the same file.
    if (next_.path.empty()) next_.path = root_name_;
    int order;
    while ((order = CompareWalkOrder(next_.path, relative)) < 0) {
      if (!(have_next_ = reader_.Next(&next_))) return;
    }
    if (order != 0) return;
    std::swap(prior->record, next_);
    prior->present = true;
    have_next_ = reader_.Next(&next_);
  }

  FileFacts Measure(int dirfd, const EntryLocation& where, const std::string& path,
                    PriorFile& prior, ContentBuffer& buffer, const FileIdentity& exclude,
                    bool* reused) {
    *reused = false;
    struct stat st;
    FileFacts facts;
    if (prior.present && ::fstatat(dirfd, where.name.c_str(), &st, 0) == 0 &&
        Unchanged(prior.record, st) &&
        !(exclude.known && exclude.device == st.st_dev && exclude.inode == st.st_ino)) {
      facts = FileFacts::OfUnchangedFile(path, st, prior.record.size, prior.record.digest,
                                         prior.record.count);
      *reused = true;
    } else {
      facts = MeasureFileAt(dirfd, where, path, /*digest=*/true, /*count=*/true, buffer,
                            &exclude);
    }
    // The state's line is made here, on the measuring thread; the walk's thread only
    // appends it. A file that changed while it was read is read again next time.
    prior.line.clear();
    if (writer_ && facts.regular && !facts.changed) {
      FileRecord& record = prior.record;
      record.path.assign(Relative(path));
      record.device = facts.device;
      record.inode = facts.inode;
      record.size = facts.size;
      record.mtime_ns = Nanos(facts.mtime_seconds, facts.mtime_nanos);
      record.ctime_ns = Nanos(facts.ctime_seconds, facts.ctime_nanos);
      record.digest = facts.digest_hex;
      record.count = facts.line_feeds;
      StateWriter::RecordLine(record, &prior.line);
    }
    return facts;
  }

  void Described(const std::string& /*path*/, const FileFacts& facts, const PriorFile& prior,
                 bool placed, bool reused) {
    if (!placed || !facts.regular) return;
    if (reused) {
      ++reused_;
    } else {
      ++read_;
      bytes_ += facts.bytes_read;
    }
    if (!prior.line.empty()) writer_->AddLine(prior.line);
  }

  void Saved() {
    std::string err;
    if (writer_ && !writer_->Commit(&err)) {
      WriteLog("Error saving to '" + StatePath(target_) + "': " + err);
    }
    WriteLog("Read " + std::to_string(read_) + " files (" + std::to_string(bytes_) +
             " bytes), reused " + std::to_string(reused_));
  }

  // The steps of generation this run changes, each calling the member of its name.
  GenerationSteps Steps() {
    GenerationSteps steps;
    steps.ready = [this](bool loaded, const std::string& uid, double loaded_batch,
                         double batch) { Ready(loaded, uid, loaded_batch, batch); };
    steps.hand_out = [this](const std::string& path, PriorFile* prior) {
      HandOut(path, prior);
    };
    steps.measure = [this](int dirfd, const EntryLocation& where, const std::string& path,
                           PriorFile& prior, ContentBuffer& buffer,
                           const FileIdentity& exclude, bool* reused) {
      return Measure(dirfd, where, path, prior, buffer, exclude, reused);
    };
    steps.described = [this](const std::string& path, const FileFacts& facts,
                             const PriorFile& prior, bool placed, bool reused) {
      Described(path, facts, prior, placed, reused);
    };
    steps.saved = [this] { Saved(); };
    return steps;
  }

 private:
  // The path below the source of the walk's entry at `path`. Every path of the walk lies
  // below the root but the root's own, which is a file here and known by its name.
  std::string_view Relative(std::string_view path) const {
    return RelativeToRoot(root_, path, root_name_);
  }

  bool Unchanged(const FileRecord& r, const struct stat& st) const {
    const int64_t mtime = Nanos(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    const int64_t ctime = Nanos(st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
    return S_ISREG(st.st_mode) && r.device == static_cast<uint64_t>(st.st_dev) &&
           r.inode == static_cast<uint64_t>(st.st_ino) && r.size == st.st_size &&
           r.mtime_ns == mtime && r.ctime_ns == ctime && mtime < limit_ns_ &&
           ctime < limit_ns_;
  }

  const std::string source_;
  const std::string root_;
  const std::string root_name_;
  const std::string target_;
  StateReader reader_;
  std::optional<StateWriter> writer_;
  int64_t start_ns_ = 0;
  int64_t limit_ns_ = 0;  // times from this on are too recent to trust
  bool have_next_ = false;
  FileRecord next_;    // the reader's next record, when have_next_
  int64_t read_ = 0, bytes_ = 0, reused_ = 0;
};

}  // namespace

bool UpdateDirectory(const std::string& ConfigPath, const std::string& SourcePath,
                     const std::string& TargetPath) {
  Update update(SourcePath, TargetPath);
  return RunGeneration(ConfigPath, SourcePath, TargetPath, update.Steps());
}

void SetUnchangedMarginForTests(int64_t nanos) { margin_for_tests.store(nanos); }

}  // namespace vendrel
