// Writing a definition's text while its resource list is still being placed: the placements
// feed the save's own pipeline (definition_file.h: WritingAhead). The text before the list,
// and the elements of the longest run of the list from its start that this run has placed
// (so that nothing but another placement of the run can change them), go to the file in
// chunks of 512 resources; at the end the save has only the rest to write. Encoding and
// writing a large definition then overlap the walk instead of following it, and so does most
// of the disk's work on it.
// A chunk's resources are copied when it is handed over, on the placing thread, so the
// threads never read the list; those the saved list holds as text (TextsFrom) go as views of
// that text, which must stay as it is until Finish. A later placement that replaces a resource already handed over
// makes the text stale: writing ahead stops, and at the end the file is emptied and the save
// writes the whole text, as it would have without this object. So does any failure to encode
// or write ahead: the save meets it again, and reports it as it always does.
// Thread-safety: the members are called by the thread that places the resources, which never
// waits for the threads but at Finish. Ownership: the definition, the file and the placer are
// the caller's and must outlive the object; the file is the object's alone from its making to
// Finish.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vendrel/formats/definition_file.h"
#include "vendrel/formats/vendrel.h"

namespace vendrel {

class ResourcePlacer;  // placer.h
class ResourceSource;  // json.h
class SafeFileWriter;  // safefile.h

// Whether generation writes its definition ahead (on unless turned off; for tests, which
// compare the text written either way). Any thread.
void SetWriteAhead(bool on);
bool WriteAheadOn();

class SaveAhead {
 public:
  // Resources per chunk handed over.
  static constexpr size_t kChunk = 512;

  // Starts writing ahead into `file` on up to `threads` encoding threads (at most 3). Does
  // nothing at all when turned off, or when WritingAhead does nothing.
  SaveAhead(const Vendrel& v, SafeFileWriter& file, const ResourcePlacer& placer,
            size_t threads);
  ~SaveAhead();  // Finish, its result dropped
  SaveAhead(const SaveAhead&) = delete;
  SaveAhead& operator=(const SaveAhead&) = delete;

  // The list the save writes, where it holds some resources as their text (json.h:
  // ResourceSource::TextAt): their elements are written as that text. Before the first
  // placement.
  void TextsFrom(const ResourceSource* list) { texts_ = list; }

  // Told after each placement, with the position it went to; hands over the next chunk when
  // the run placed at the start of the list reaches past it and a chunk's room is free (the
  // caller never waits for the threads).
  void Placed(size_t position);

  // Stops handing over, waits for the threads, and sets `*written` to the resources whose
  // elements the file holds after the text before the list: what the save then writes after
  // them (definition_file.h). 0 when nothing was written ahead, or what was is stale or
  // failed: the file is then emptied. False, the file abandoned, only when emptying it failed
  // (`err`).
  bool Finish(size_t* written, std::string* err);

 private:
  struct Chunk;

  // Copies the next kChunk resources from the placer into the free room, if there is one.
  void Hand();

  const ResourcePlacer& placer_;
  const ResourceSource* texts_ = nullptr;
  bool active_ = false;  // handing over, until stopped
  size_t settled_ = 0;   // positions from 0 placed by the run
  size_t handed_ = 0;    // positions handed over
  std::vector<std::unique_ptr<Chunk>> rooms_;
  std::optional<WritingAhead> ahead_;  // after rooms_: its threads end before they go
};

}  // namespace vendrel
