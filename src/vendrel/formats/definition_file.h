// The definition file: reading one whole (`Load`, `LoadPacked`, `LoadForVerify`) and saving
// one (`SaveDefinition`) through the JSON codec (json.h). A large regular file is mapped
// (mapfile.h) and its pages are let go as the decoder passes them; a smaller one is read into
// memory, up to its status size; anything that is not a regular file is refused unopened
// (textfile.h). A save checks every value before it touches the file, then writes the text
// through a writing thread of its own (write_behind.h) into a file that is replaced whole
// (safefile.h). `threads` is the number of threads a long resource list is decoded, checked
// and encoded on (1: none of their own). The functions may run on several threads at once
// for different files; they own nothing beyond the call.
#pragma once

#include <cstddef>
#include <string>
#include <utility>

#include "vendrel/formats/vendrel.h"

namespace vendrel {

class SafeFileWriter;  // safefile.h
class ResourceSource;  // json.h
struct PackedList;     // compact.h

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
// the resource at `written` - 1 already (save_ahead.h), and the rest is written after it.
bool SaveDefinition(const Vendrel& v, SafeFileWriter& file, const std::string& pathFile,
                    size_t threads, const ResourceSource* resources = nullptr,
                    size_t written = 0);

}  // namespace vendrel
