// Writing a definition's text while its resource list is still being placed. The text before
// the list, and the elements of the longest run of the list from its start that this run has
// placed (so that nothing but another placement of the run can change them), go to the file
// in chunks of 512 resources, encoded and written on threads of this object's own; at the end
// the save has only the rest to write. Encoding and writing a large definition then overlap
// the walk instead of following it, and so does most of the disk's work on it.
// A chunk's resources are copied when it is handed over, on the placing thread, so the
// threads never read the list. A later placement that replaces a resource already handed over
// makes the text stale: the object stops, and at the end the file is emptied and the save
// writes the whole text, as it would have without this object. So does any failure to encode
// or write ahead: the save meets it again, and reports it as it always does.
// Thread-safety: the members are called by the thread that places the resources. Ownership:
// the definition, the file and the placer are the caller's and must outlive the object; the
// file is the object's alone from its making to Finish.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vendrel/base/thread_start.h"
#include "vendrel/formats/vendrel.h"

namespace vendrel {

class ResourcePlacer;  // placer.h
class SafeFileWriter;  // safefile.h

// Whether generation writes its definition ahead (on unless turned off; for tests, which
// compare the text written either way). Any thread.
void SetWriteAhead(bool on);
bool WriteAheadOn();

class SaveAhead {
 public:
  // Resources per chunk handed over.
  static constexpr size_t kChunk = 512;

  // Encodes the text before the resource list of `v`, whose members but the list are those
  // the save will write, and starts up to `threads` encoding threads (at most 3) and a
  // writing thread. Does nothing at all when that text cannot be encoded, the file is written
  // in place (safefile.h), or no threads can be started.
  SaveAhead(const Vendrel& v, SafeFileWriter& file, const ResourcePlacer& placer,
            size_t threads);
  ~SaveAhead();  // Finish, its result dropped
  SaveAhead(const SaveAhead&) = delete;
  SaveAhead& operator=(const SaveAhead&) = delete;

  // Told after each placement, with the position it went to; hands over the next chunk when
  // the run placed at the start of the list reaches past it and a chunk's room is free (the
  // caller never waits for the threads).
  void Placed(size_t position);

  // Stops handing over, waits for the threads, and sets `*written` to the resources whose
  // elements the file holds after the text before the list: what the save then writes after
  // them (definition_file.h). 0 when nothing was written ahead, or what was is stale (the
  // text before the list of `v` is no longer what was written, or a resource was replaced) or
  // failed: the file is then emptied. False, the file abandoned, only when emptying it failed
  // (`err`).
  bool Finish(size_t* written, std::string* err);

 private:
  struct Chunk;

  // The encoding threads' and the writing thread's bodies.
  void Encode();
  void Write();
  // Copies the next kChunk resources from the placer into a free chunk, if there is one.
  void Hand();
  // Stops the threads (waiting for them); the text written is dropped at Finish.
  void Drop();

  const Vendrel& v_;
  SafeFileWriter& file_;
  const ResourcePlacer& placer_;
  std::string head_;     // the text before the list's first element
  bool active_ = false;  // handing over, until stopped
  bool finished_ = false;
  size_t settled_ = 0;   // positions from 0 placed by the run
  size_t handed_ = 0;    // positions handed over

  // Shared with the threads, under mu_. Chunks are numbered in order; chunk c goes to room
  // c % rooms_.size().
  std::mutex mu_;
  std::condition_variable work_;   // a chunk to encode, one to write, or the end
  std::vector<std::unique_ptr<Chunk>> rooms_;
  size_t filled_ = 0;    // chunks handed over
  size_t claimed_ = 0;   // of those, taken up by an encoding thread
  size_t written_ = 0;   // of those, written (their room free again)
  bool ending_ = false;  // no more chunks come
  bool failed_ = false;  // encoding or writing failed, or the text went stale
  std::vector<Thread> threads_;
};

}  // namespace vendrel
