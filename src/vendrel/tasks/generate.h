// Generation, the work of the task GEN: a new definition or the one stored in the output,
// the walk of the source tree describing every entry that is not a directory, and one save.
// Also the two steps of it that a caller may take alone: copying a configuration's values
// into a definition, and describing one file into it. The calling thread owns the
// definition; files are read on workers of their own. A task built on generation (UPDATE)
// adds to it through GenerationHooks, which GEN leaves out.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vendrel/formats/file_record.h"
#include "vendrel/formats/naming.h"
#include "vendrel/tree/resource.h"
#include "vendrel/formats/shared_names.h"
#include "vendrel/formats/vendrel.h"
#include "vendrel/tree/walk.h"

namespace vendrel {

class ResourcePlacer;  // placer.h

// A record of a file from an earlier run, handed to the measuring thread with the file, and
// what the hooks made of the file there, handed back with it.
struct PriorFile {
  bool present = false;
  FileRecord record;
  std::string line;  // for the hooks' own use
};

// What a task built on generation (UPDATE) adds to it. The calls come on the thread that
// owns the definition, but for Measure, which runs on the thread that measures the file.
class GenerationHooks {
 public:
  virtual ~GenerationHooks() = default;
  // Once the run holds the lock, has made its temporary file and has loaded the output
  // (`loaded`; false for a new one): the definition's identifier, its batch as loaded, and
  // the batch it is saved with.
  virtual void Ready(bool loaded, const std::string& uid, double loaded_batch,
                     double batch) = 0;
  // For every file, in walk order, before it is measured: what is known of it.
  virtual void HandOut(const std::string& path, PriorFile* prior) = 0;
  // Measures the file in place of MeasureFile (digest and count asked for), excluding
  // `exclude`; `*reused` tells whether its contents were taken from `prior`.
  virtual FileFacts Measure(int dirfd, const EntryLocation& where, const std::string& path,
                            PriorFile& prior, ContentBuffer& buffer,
                            const FileIdentity& exclude, bool* reused) = 0;
  // For every file, in walk order, once it was placed into the definition (`placed`) or
  // left out; `prior` as Measure left it.
  virtual void Described(const std::string& path, const FileFacts& facts,
                         const PriorFile& prior, bool placed, bool reused) = 0;
  // Once the definition was saved.
  virtual void Saved() = 0;
};

// Builds or updates the definition at `TargetPath` for the tree at `SourcePath`. Returns
// whether the definition was saved; the reasons for a failed save have been reported then.
// Before the walk reads a file, the run holds the output's run lock (runlock.h) and has made
// its temporary file, so a save that cannot be made fails at once; an existing output that
// is not a regular file ends the process without being opened. Walk and load failures end
// the process with their reports. `Recursive` is not consulted:
// the whole tree is always walked. Files are read on a pool of workers (WorkerCount), but
// the definition, every report and the exit status are those of a run on one thread: the
// first failure in walk order is the one reported. A progress line is drawn during the
// walk when stderr is a terminal.
// Resources are keyed as KeyInForce (names_record.h) says: the configuration's `names`, or
// where no configuration sets it the key an existing output records; the definition is saved
// recording the key it was written under.
// With `hooks`, they are called as GenerationHooks says (GEN passes none).
bool ProcessDirectory(const std::string& ConfigPath, const std::string& SourcePath,
                      bool Recursive, const std::string& TargetPath,
                      GenerationHooks* hooks = nullptr);

// GEN's count, under `path`, of the resources of an existing list that a file's name keys (a
// run under `name` made them) and that no file of the run replaced, for the log line that
// says they are kept: each file placed below the root looks its name's key up, and the
// resources so found that the run never placed count. MERGE counts from its parts'
// DocumentNames as GEN does from the files, so both write the same line. Under `name`, or
// over a list that was empty when the placer was made, it counts nothing. On the thread
// that places.
class NameKeyedCount {
 public:
  NameKeyedCount(NameKey key, const ResourcePlacer& placer);
  // A file named `name`, `relative` its path below the root, was placed.
  void Placed(std::string_view relative, std::string_view name);
  size_t Count() const;

 private:
  const ResourcePlacer& placer_;
  bool probe_;
  std::vector<char> found_;  // by position
};

// How a run differs from GEN's: a part of a plan (part.h) and MERGE (merge.h) are generation
// with a few steps changed.
struct GenerationRun {
  // Never load the output: a new definition replaces whatever stands there.
  bool fresh = false;
  // Only the entries of the walk it lets through are described (walk.h).
  WalkFilter filter;
  // In place of the walk: fills the definition through `placer` (the tree is not walked),
  // counting in `shared` the files whose resource a later one replaced and telling
  // `name_keyed` of every resource placed. Runs once the definition is loaded or made and
  // the configuration is in force.
  std::function<void(Vendrel& v, ResourcePlacer& placer, SharedNames& shared,
                     NameKeyedCount& name_keyed)>
      fill;
  // Last, before the save: changes to the definition's own values; `shared` as the walk or
  // `fill` left it, `list` the resource list as it will be saved.
  std::function<void(Vendrel& v, const SharedNames& shared, const ResourcePlacer& list)> finish;
};

// ProcessDirectory with the steps `run` changes.
bool RunGeneration(const std::string& ConfigPath, const std::string& SourcePath,
                   const std::string& TargetPath, GenerationHooks* hooks,
                   const GenerationRun& run);

// Loads `ConfigPath` into `v.config` and copies the publisher-level values, the tags and the
// batch number into the definition.
void LoadConfig(Vendrel& v, const std::string& ConfigPath);

// Describes the file at `SourcePath` as generation does and places it into `v`
// (placer.h: PlaceResource) with the title `Title` and the Url `Url`. The failure text is
// empty on success, else "Error in adding resource: PATH" (the file is then not placed).
std::pair<Resource, std::string> AddResource(Vendrel& v, const std::string& Title,
                                             const std::string& SourcePath,
                                             const std::string& Url);

}  // namespace vendrel
