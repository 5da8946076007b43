// Generation, the work of the task GEN: a new definition or the one stored in the output,
// the walk of the source tree describing every entry that is not a directory, and one save.
// Also the two steps of it that a caller may take alone: copying a configuration's values
// into a definition, and describing one file into it. The calling thread owns the
// definition; files are read on workers of their own. The tasks built on generation (UPDATE,
// a part of a plan, MERGE) change its steps through GenerationSteps, all in one place.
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
class ResourceSource;  // json.h
class SaveAhead;       // save_ahead.h

// A record of a file from an earlier run, handed to the measuring thread with the file, and
// what the task's steps made of the file there, handed back with it.
struct PriorFile {
  bool present = false;
  FileRecord record;
  std::string line;  // for the steps' own use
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
bool ProcessDirectory(const std::string& ConfigPath, const std::string& SourcePath,
                      bool Recursive, const std::string& TargetPath);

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

// The steps of generation a task may change, in the order a run takes them: what is loaded,
// what is walked or placed instead, how a file is measured, what is added before the save
// and what follows it. GEN changes none (every member as it is made); UPDATE measures files
// through its state, a part of a plan (part.h) walks its range and records itself, MERGE
// (merge.h) places its parts instead of walking. Every step runs on the thread that owns the
// definition but `measure`, which runs on the thread that measures the file.
struct GenerationSteps {
  // What is loaded. True: the output is never loaded; a new definition replaces whatever
  // stands there.
  bool fresh = false;

  // Once the run holds the lock, has made its temporary file and has loaded the output
  // (`loaded`; false for a new one): the definition's identifier, its batch as loaded, and
  // the batch it is saved with.
  std::function<void(bool loaded, const std::string& uid, double loaded_batch, double batch)>
      ready;

  // What is walked: only the entries the filter lets through are described (walk.h).
  WalkFilter filter;

  // What is placed in place of the walk: fills the definition through `placer`, counting in
  // `shared` the files whose resource a later one replaced and telling `name_keyed` of every
  // resource placed, and `ahead`, when not null, of every placement (SaveAhead::Placed; the
  // list `saved_list` gives named with TextsFrom first, where it holds resources as text).
  // Runs once the definition is loaded or made and the configuration is in force. A run
  // with `fill` walks nothing, so `filter`, `hand_out`, `measure` and `described` are never
  // called in it.
  std::function<void(Vendrel& v, ResourcePlacer& placer, SharedNames& shared,
                     NameKeyedCount& name_keyed, SaveAhead* ahead)>
      fill;

  // How a file is measured. `hand_out`: for every file, in walk order, before it is
  // measured, what is known of it. `measure`: measures the file in place of MeasureFile
  // (digest and count asked for), excluding `exclude`, and sets `*reused` to whether its
  // contents were taken from `prior`; runs on the measuring thread. `described`: for every
  // file, in walk order, once it was placed into the definition (`placed`) or left out,
  // `prior` as `measure` left it.
  std::function<void(const std::string& path, PriorFile* prior)> hand_out;
  std::function<FileFacts(int dirfd, const EntryLocation& where, const std::string& path,
                          PriorFile& prior, ContentBuffer& buffer, const FileIdentity& exclude,
                          bool* reused)>
      measure;
  std::function<void(const std::string& path, const FileFacts& facts, const PriorFile& prior,
                     bool placed, bool reused)>
      described;

  // Last, before the save: changes to the definition's own values; `shared` as the walk or
  // `fill` left it, `list` the resource list as it will be saved. The text before the list
  // is then not known until the end, so a run with `finish` is not written ahead: its text
  // is made by the save alone (WritesAhead).
  std::function<void(Vendrel& v, const SharedNames& shared, const ResourcePlacer& list)> finish;

  // What the save writes as the resource list: the list as the placer holds it, or, with
  // `saved_list`, the source it gives for that list (the same resources, some held as their
  // written text: MERGE's parts' elements written as they stand).
  std::function<const ResourceSource&(const ResourcePlacer& list)> saved_list;

  // Once the definition was saved.
  std::function<void()> saved;

  // Whether the definition's text may go to the file while the walk or `fill` places the
  // resources: only when nothing changes the definition after them. (A change to the text
  // before the list that `fill` makes is caught at the end: what was written ahead is then
  // dropped, and the save writes it all.)
  bool WritesAhead() const { return !finish; }
};

// ProcessDirectory with the steps `steps` changes.
bool RunGeneration(const std::string& ConfigPath, const std::string& SourcePath,
                   const std::string& TargetPath, const GenerationSteps& steps);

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
