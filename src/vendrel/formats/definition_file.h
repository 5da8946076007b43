// The definition file: reading one whole (`Load`, `LoadPacked`, `LoadForVerify`) and saving
// one (`SaveDefinition`) through the JSON codec (json.h). A large regular file is mapped
// (mapfile.h) and its pages are let go as the decoder passes them; a smaller one is read into
// memory, up to its status size; anything that is not a regular file is refused unopened
// (textfile.h). A save checks every value before it touches the file, then writes the text
// through a writing thread of its own (write_behind.h) into a file that is replaced whole
// (safefile.h). `threads` is the number of threads a long resource list is decoded, checked
// and encoded on (1: none of their own). The functions may run on several threads at once
// for different files; they own nothing beyond the call.
// A save may also be begun while its resource list is still being made (`WritingAhead`): the
// text before the list and chunks of the list's first elements go through the save's own
// pipeline (chunks encoded on threads in order, ordered.h, and written by a writing thread,
// write_behind.h), and the save then writes only the rest.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vendrel/formats/vendrel.h"

namespace vendrel {

class SafeFileWriter;  // safefile.h
class ResourceSource;  // json.h
struct PackedList;     // compact.h
class OrderedStream;   // ordered.h
class WriteBehind;     // write_behind.h

// Reads the definition at `pathFile`; `c` becomes its configuration. The error text is empty
// on success. A decoding failure is also printed on stdout as "error: " + description.
std::pair<Vendrel, std::string> Load(configuration c, const std::string& pathFile,
                                     size_t threads);
// Load with the resources into `*resources` (which must be empty; compact.h), each packed
// where it can be, in place of the definition's `Resources` (left absent).
std::pair<Vendrel, std::string> LoadPacked(configuration c, const std::string& pathFile,
                                           PackedList* resources, size_t threads);

// Reads the definition at `pathFile` as Load does (the same file reading, the same checks of
// every member, the same failures and the same printed line) but keeps of its resources only
// what VERIFY compares: CheckedResources(Load(...).first.Resources) without the full records.
// With `custom`, the definition's "custom" list goes there (for the key it records); with
// `uid`, its identifier.
std::pair<List<CheckedResource>, std::string> LoadForVerify(const std::string& pathFile,
                                                            size_t threads,
                                                            List<CustomValue>* custom = nullptr,
                                                            std::string* uid = nullptr);

// Reads the definition at `pathFile` as LoadForVerify does, keeping only its "custom" list
// (into `*custom`), and prints nothing: for telling what a file is. The error text is empty
// when it reads as a definition.
std::string ReadCustomOf(const std::string& pathFile, size_t threads, List<CustomValue>* custom);

// Writes `v` to `pathFile`; true when written. Prints an encoding failure on stdout and logs
// a failure to create or write the file ("Error saving to 'PATH': ..."). An empty path writes
// nothing and is false.
bool SaveDefinition(const Vendrel& v, const std::string& pathFile, size_t threads);
// The same into `file`, already opened on `pathFile` (the path for the log line), which is
// committed on success and abandoned on any failure. With `resources`, the resource list is
// taken from it (json.h: ResourceSource). With `written` > 0, the file holds the text up to
// the resource at `written` - 1 already (WritingAhead), and the rest is written after it.
bool SaveDefinition(const Vendrel& v, SafeFileWriter& file, const std::string& pathFile,
                    size_t threads, const ResourceSource* resources = nullptr,
                    size_t written = 0);

// The start of a save written while the resource list of `v` is still being made: the text
// before the list, then the list's elements from the first on, in chunks the caller hands
// over in order, each encoded on one of the threads and written in order by the writing
// thread. The caller's `rooms` hold the chunks, chunk c in rooms[c % rooms.size()]; a room is
// the caller's to fill while Room names it, and the threads' from Hand until Room names it
// again. The text is then SaveDefinition's up to the resource at Finish's `written` - 1.
// Any failure to encode or write stops the writing ahead; Finish then empties the file, and
// the save meets the failure again and reports it as it always does.
// Thread-safety: the members are called by one thread, which never waits for the threads but
// at Finish. Ownership: `v`, the file and the rooms are the caller's and must outlive the
// object; the file is the object's alone from its making to Finish.
class WritingAhead {
 public:
  static constexpr size_t kNoRoom = static_cast<size_t>(-1);

  // Encodes the text before the list of `v`, whose members but the list are those the save
  // will write, and starts `threads` encoding threads and a writing thread. Does nothing at
  // all when that text cannot be encoded, the file is written in place (safefile.h), or no
  // encoding thread can be started.
  WritingAhead(const Vendrel& v, SafeFileWriter& file, std::vector<const ResourceSource*> rooms,
               size_t threads);
  ~WritingAhead();  // Finish, its result dropped
  WritingAhead(const WritingAhead&) = delete;
  WritingAhead& operator=(const WritingAhead&) = delete;

  // Whether writing ahead goes on; false for good once it stopped or failed.
  bool on();
  // The room of the next chunk when it is free (the chunk rooms.size() before it written),
  // else kNoRoom. Never waits.
  size_t Room();
  // Hands over the room Room named, filled with the list's next room->size() elements.
  void Hand();
  // Stops writing ahead: what was written is dropped at Finish. Never waits.
  void Stop();
  // Waits for the threads and sets `*written` to the resources whose elements the file holds
  // after the text before the list. 0 when nothing was written ahead, or what was is stale
  // (stopped, or the text before the list of `v` is no longer what was written) or failed:
  // the file is then emptied. False, the file abandoned, only when emptying it failed (`err`).
  bool Finish(size_t* written, std::string* err);

 private:
  struct Piece;

  const Vendrel& v_;
  SafeFileWriter& file_;
  const std::vector<const ResourceSource*> rooms_;
  std::string head_;          // the text before the list's first element
  std::vector<Piece> pieces_;  // the text of the chunk in rooms_[i], at i
  size_t handed_ = 0;         // resources handed over
  bool given_ = false;        // text given to the writing thread (the threads' until Finish)
  bool finished_ = false;
  std::unique_ptr<WriteBehind> behind_;
  std::unique_ptr<OrderedStream> stream_;  // after behind_: its threads end first
};

}  // namespace vendrel
