// The JSON form of a definition (vendrel.h): writing a `Vendrel` as indented text (members in
// field order, four blanks per level) into memory or to a sink, and reading one back strictly
// (RFC 8259, at most 10000 levels deep) from a text in memory; the file itself is
// definition_file.h. Encoding fails only on a NaN or infinite number or a time stamp outside
// the years 0-9999; failures come back as a description ("json: ...") beside a false result.
// Every function works on its arguments only; those given `workers` start and end their
// threads within the call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "vendrel/formats/compact.h"
#include "vendrel/formats/custom.h"
#include "vendrel/base/timestamp.h"
#include "vendrel/formats/vendrel.h"

namespace vendrel {

// Deepest nesting of objects and arrays that reading accepts.
inline constexpr int kMaxJsonDepth = 10000;

// Receives the written text piece by piece, in order. Returning false stops the writing; the
// sink then sets `err`.
using JsonSink = std::function<bool(std::string_view piece, std::string* err)>;

// A resource list held in another form than the definition's vector (generation keeps the
// resources it describes packed, compact.h). Checking and writing then take the resources
// from it in list order, and the definition's `Resources` says only whether the list is
// present.
class ResourceSource {
 public:
  virtual ~ResourceSource() = default;
  virtual size_t size() const = 0;
  // The resource at `i` (below size()): one the source holds, or `*scratch` made into it.
  // The scratch is the caller's, passed again from call to call on one thread; calls with
  // scratches of their own may run on several threads at once.
  virtual const Resource& At(size_t i, Resource* scratch) const = 0;
  // The text of the resource at `i` as an element of a definition's resource list is
  // written, from its '{' to its '}' (without the separator and indentation before it),
  // when the source holds it already; empty when it does not. Such a resource is taken as
  // encodable and written as that text.
  virtual std::string_view TextAt(size_t /*i*/) const { return {}; }
  // Whether the texts TextAt gave are still those the source was made from (a file they are
  // read from where they lie may have been cut short meanwhile); false with why in `*err`.
  // The save asks once the whole list is written, before the file replaces its target.
  virtual bool TextsIntact(std::string* /*err*/) const { return true; }
};

// True when every value of `v` can be written; otherwise false with `err` describing the first
// one that cannot (a NaN or infinite number, a time stamp year outside 0-9999). With `workers`
// > 1 a long resource list is checked on that many threads of its own.
// With `resources`, the list is taken from it (as ResourceSource says).
// With `from`, only the resources from that position on are checked.
bool CheckEncodable(const Vendrel& v, std::string* err, size_t workers = 1,
                    const ResourceSource* resources = nullptr, size_t from = 0);

// The whole text of `v` into `out` (replacing its content). False with `err` on an encoding
// failure, `out` then holding an unfinished text.
bool EncodeDefinition(const Vendrel& v, std::string* out, std::string* err);

// Streams the text of `v` to `sink` in pieces of at most 1 MiB, in text order. False with
// `err` on an encoding failure or when the sink refuses a piece (nothing is offered after a
// refusal); run CheckEncodable first when an encoding failure must be known before anything
// reaches the sink. With `workers` > 1 a long resource list is encoded in chunks on that many
// threads of its own (8 at most), a few chunks ahead of the sink, which is called on the
// calling thread only and gets the chunks copied into its pieces; the text and the failure
// are the same, though after a failure the sink may have had more or less of the unfinished
// text. With `resources`, the list is taken from it (as ResourceSource says).
// With `from` > 0, the text up to and including the element at `from` - 1 of a non-empty
// resource list is taken as given already (EncodeDefinitionHead, EncodeResourceElements), and
// only the rest is written.
bool WriteDefinition(const Vendrel& v, const JsonSink& sink, std::string* err,
                     size_t workers = 1, const ResourceSource* resources = nullptr,
                     size_t from = 0);

// The text of `v` that comes before the first element of its resource list, when the list
// has elements, into `out`: what WriteDefinition writes first. False with `err` on an
// encoding failure.
bool EncodeDefinitionHead(const Vendrel& v, std::string* out, std::string* err);
// Appends to `out` the text of the resource list's elements at positions `first`,
// `first` + 1, ... of a definition, holding `resources` in that order: each with its separator
// and indentation, exactly as WriteDefinition writes them (a resource with a TextAt as that
// text). `buffer` (`buffer_size` bytes,
// the caller's) is the room the text is made in. False with `err` on the first element that
// cannot be encoded.
bool EncodeResourceElements(const ResourceSource& resources, size_t first, std::string* out,
                            std::string* err, char* buffer, size_t buffer_size);

// Told, while a text is read, of a stretch [from, to) of it that reading has gone past, so
// that the memory behind it may be let go. Such bytes may still be read again (a failure met
// on one of several threads is read once more by a single reader, for its exact offset): the
// text must stay readable, as a file mapping's pages do when they are dropped
// (MappedFile::LetGo). Called from the reading threads, several at once.
using TextPassed = std::function<void(const char* from, const char* to)>;

// Reads the document in `text` into `out`, which must hold an empty definition. A text that
// holds only null leaves it empty. False with `err` ("json: ... at offset N") on failure; `out`
// then holds what was read before the failure. With `workers` > 1 a long resource list is
// read in pieces on that many threads of its own; the definition and the failure are the
// same. The resource list is told of to `passed` (when not null) as it is read.
bool DecodeDefinition(std::string_view text, Vendrel* out, std::string* err,
                      size_t workers = 1, const TextPassed* passed = nullptr);

// DecodeDefinition with the resources into `*resources` (which must be empty) in place of
// `out->Resources` (which stays absent): each packed where it can be (compact.h), else in
// full. Success and the failure text are those of DecodeDefinition, and on success the list
// unpacked is the one DecodeDefinition reads.
bool DecodePackedDefinition(std::string_view text, Vendrel* out, PackedList* resources,
                            std::string* err, size_t workers = 1,
                            const TextPassed* passed = nullptr);

// For tests and fuzzing: the least bytes of text in a piece of a resource list read in
// pieces (1 MiB; 0 restores that), so that a short list takes the path of a long one.
void SetPieceBytes(size_t bytes);

// DecodeDefinition keeping only the resources' checked fields: every member read and checked
// as DecodeDefinition reads it, so that success and the failure text are the same, and on
// success `*out` (which must be absent) equals CheckedResources of the definition's list.
// With `custom`, the definition's "custom" list goes there; with `uid`, its "uid".
bool DecodeCheckedResources(std::string_view text, List<CheckedResource>* out,
                            std::string* err, size_t workers = 1,
                            const TextPassed* passed = nullptr,
                            List<CustomValue>* custom = nullptr, std::string* uid = nullptr);

// A generic value as an indented document of its own / read from a whole text. For tests and
// tools; the same rules as inside a definition.
bool EncodeGenericValue(const GenericValue& v, std::string* out, std::string* err);
bool DecodeGenericValue(std::string_view text, GenericValue* out, std::string* err);

// `s` with each byte that is not part of a valid UTF-8 sequence replaced by U+FFFD, as
// writing does (resource names are compared in this form).
std::string ToValidUtf8(std::string_view s);

// The pieces of the written form, appended to `out`. A time stamp is its RFC 3339 text
// (timestamp.h: FormatTimestamp, read back by ParseTimestamp) in quotes.
void AppendJsonString(std::string_view s, std::string* out);
bool AppendJsonNumber(double d, std::string* out, std::string* err);
bool AppendJsonTimestamp(const Timestamp& t, std::string* out, std::string* err);

}  // namespace vendrel
