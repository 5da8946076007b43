// The whole file's text, mapped or read into a heap buffer, handed to the decoder with the
// mapped pages let go behind it; the text written piece by piece through WriteBehind.
#include "vendrel/formats/definition_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

#include "vendrel/base/fast_paths.h"
#include "vendrel/formats/json.h"
#include "vendrel/base/logging.h"
#include "vendrel/base/mapfile.h"
#include "vendrel/base/ordered.h"
#include "vendrel/base/result_output.h"
#include "vendrel/durable/safefile.h"
#include "vendrel/base/textfile.h"
#include "vendrel/durable/write_behind.h"

namespace vendrel {
namespace {

// A regular file of this many bytes or more is mapped rather than read.
constexpr size_t kMapFileFrom = size_t{1} << 20;

// The text of a whole file: mapped (a large regular file) or read into `buffer`.
struct FileText {
  MappedFile mapped;
  std::string buffer;
  std::string_view text;
};

// Reads the whole regular file at `path` into `*out`, up to the size its status gives when
// it is opened (textfile.h: anything else is refused without a wait). A large one is mapped
// when it can be.
bool ReadWholeFile(const std::string& path, FileText* out, std::string* err) {
  struct stat st;
  const int fd = OpenRegularFile(path, &st, err);
  if (fd < 0) return false;
  const size_t size = st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
  if (size >= kMapFileFrom && FastPathOn(FastPath::kMapDefinition) &&
      out->mapped.Map(fd, size)) {
    ::close(fd);
    NoteFastPath(FastPath::kMapDefinition);
    out->text = out->mapped.text();
    return true;
  }
  const bool read = ReadOpenText(fd, path, size, TextLimits(), &out->buffer, err);
  ::close(fd);
  out->text = out->buffer;
  return read;
}

// Reads the whole file at `pathFile` and gives its text to `decode` (text, passed, err): the
// reading and the failures that the three loads share. A mapped file's pages are let go as
// the decoder passes them. The error text is empty on success; a decoding failure is also
// printed on stdout as "error: " + description when `print`.
template <class Decode>
std::string ReadAndDecode(const std::string& pathFile, Decode&& decode, bool print = true) {
  std::string err;
  FileText file;
  if (!ReadWholeFile(pathFile, &file, &err)) return err;
  const TextPassed let_go = [&file](const char* from, const char* to) {
    file.mapped.LetGo(from, to);
  };
  const bool decoded = decode(file.text, file.mapped.text().empty() ? nullptr : &let_go, &err);
  if (file.mapped.cut_short()) {
    // What was read past the new end was zero bytes, not the file's text.
    return "read " + pathFile + ": the file became shorter while it was read";
  }
  if (!decoded) {
    if (print) PrintOut("error: " + err);
    return err;
  }
  return std::string();
}

// Writes `v`, whose values have been checked to be encodable, into `file` and commits it.
bool WriteChecked(const Vendrel& v, SafeFileWriter& file, const std::string& pathFile,
                  size_t threads, const ResourceSource* resources, size_t from) {
  std::string err;
  bool ok;
  {
    WriteBehind behind(file);
    // A long resource list is encoded in chunks on threads of its own, and the text is
    // written by another thread while the next pieces are encoded.
    ok = WriteDefinition(
        v,
        [&behind](std::string_view piece, std::string* write_err) {
          return behind.Give(piece, write_err);
        },
        &err, threads, resources, from);
    std::string write_err;
    if (!behind.Finish(&write_err) && ok) {
      ok = false;
      err = write_err;
    }
  }
  // Texts copied where they lie must still be what was checked when they were taken.
  if (ok && resources != nullptr && !resources->TextsIntact(&err)) ok = false;
  ok = ok && file.Commit(&err);
  if (!ok) {
    file.Abort();
    WriteLog("Error saving to '" + pathFile + "': " + err);
  }
  return ok;
}

}  // namespace

std::pair<Vendrel, std::string> Load(configuration c, const std::string& pathFile,
                                     size_t threads) {
  Vendrel v;
  std::string err = ReadAndDecode(
      pathFile, [&](std::string_view text, const TextPassed* passed, std::string* e) {
        return DecodeDefinition(text, &v, e, threads, passed);
      });
  if (err.empty()) v.config = std::move(c);
  return {std::move(v), std::move(err)};
}

std::pair<Vendrel, std::string> LoadPacked(configuration c, const std::string& pathFile,
                                           PackedList* resources, size_t threads) {
  Vendrel v;
  std::string err = ReadAndDecode(
      pathFile, [&](std::string_view text, const TextPassed* passed, std::string* e) {
        return DecodePackedDefinition(text, &v, resources, e, threads, passed);
      });
  if (err.empty()) v.config = std::move(c);
  return {std::move(v), std::move(err)};
}

std::pair<List<CheckedResource>, std::string> LoadForVerify(const std::string& pathFile,
                                                            size_t threads,
                                                            List<CustomValue>* custom,
                                                            std::string* uid) {
  List<CheckedResource> resources;
  std::string err = ReadAndDecode(
      pathFile, [&](std::string_view text, const TextPassed* passed, std::string* e) {
        return DecodeCheckedResources(text, &resources, e, threads, passed, custom, uid);
      });
  return {std::move(resources), std::move(err)};
}

std::string ReadCustomOf(const std::string& pathFile, size_t threads,
                         List<CustomValue>* custom) {
  List<CheckedResource> resources;
  return ReadAndDecode(
      pathFile,
      [&](std::string_view text, const TextPassed* passed, std::string* e) {
        return DecodeCheckedResources(text, &resources, e, threads, passed, custom);
      },
      /*print=*/false);
}

bool SaveDefinition(const Vendrel& v, const std::string& pathFile, size_t threads) {
  if (pathFile.empty()) return false;
  std::string err;
  // Every value is checked before the file is touched, so an encoding failure creates
  // nothing.
  if (!CheckEncodable(v, &err, threads)) {
    PrintOut(err);
    return false;
  }
  SafeFileWriter file;
  if (!file.Open(pathFile, 0644, &err)) {
    WriteLog("Error saving to '" + pathFile + "': " + err);
    return false;
  }
  return WriteChecked(v, file, pathFile, threads, nullptr, 0);
}

bool SaveDefinition(const Vendrel& v, SafeFileWriter& file, const std::string& pathFile,
                    size_t threads, const ResourceSource* resources, size_t written) {
  std::string err;
  // The resources written already were encoded, so they are encodable.
  if (!CheckEncodable(v, &err, threads, resources, written)) {
    file.Abort();
    PrintOut(err);
    return false;
  }
  return WriteChecked(v, file, pathFile, threads, resources, written);
}

// A chunk's text, made on an encoding thread in the room the save's chunks are made in.
struct WritingAhead::Piece {
  static constexpr size_t kBuffer = 64 << 10;
  size_t first = 0;  // the list position of the chunk's first resource
  std::string text;
  std::string err;
  bool ok = false;
  std::unique_ptr<char[]> buffer;
};

WritingAhead::WritingAhead(const Vendrel& v, SafeFileWriter& file,
                           std::vector<const ResourceSource*> rooms, size_t threads)
    : v_(v), file_(file), rooms_(std::move(rooms)) {
  std::string err;
  if (rooms_.empty() || file.in_place() || !EncodeDefinitionHead(v, &head_, &err)) return;
  pieces_.resize(rooms_.size());
  // A failed write keeps the file open, for Finish to empty it.
  behind_ = std::make_unique<WriteBehind>(file, /*keeping=*/true);
  stream_ = std::make_unique<OrderedStream>(
      threads, rooms_.size(),
      [this](size_t c) {
        Piece& piece = pieces_[c % pieces_.size()];
        if (!piece.buffer) piece.buffer.reset(new char[Piece::kBuffer]);
        piece.text.clear();
        piece.ok = EncodeResourceElements(*rooms_[c % rooms_.size()], piece.first, &piece.text,
                                          &piece.err, piece.buffer.get(), Piece::kBuffer);
      },
      [this](size_t c) {
        Piece& piece = pieces_[c % pieces_.size()];
        if (!piece.ok) return false;
        given_ = true;
        std::string err;
        // The text is swapped into the writing thread's buffer, not copied.
        return (c > 0 || behind_->Give(head_, &err)) && behind_->Take(&piece.text, &err);
      });
  if (stream_->Room() == OrderedStream::Space::kEnded) {  // no encoding thread
    stream_.reset();
    behind_.reset();
  }
}

WritingAhead::~WritingAhead() {
  size_t written;
  std::string err;
  Finish(&written, &err);
}

bool WritingAhead::on() {
  return stream_ && stream_->Room() != OrderedStream::Space::kEnded;
}

size_t WritingAhead::Room() {
  if (!stream_ || stream_->Room() != OrderedStream::Space::kFree) return kNoRoom;
  return stream_->offered() % rooms_.size();
}

void WritingAhead::Hand() {
  const size_t room = stream_->offered() % rooms_.size();
  pieces_[room].first = handed_;
  handed_ += rooms_[room]->size();
  stream_->Offer();
}

void WritingAhead::Stop() {
  if (stream_) stream_->Stop();
}

bool WritingAhead::Finish(size_t* written, std::string* err) {
  *written = 0;
  if (finished_ || !stream_) return true;
  finished_ = true;
  const bool all = stream_->Finish();
  std::string write_err;
  const bool wrote = behind_->Finish(&write_err);
  if (!given_) return true;  // nothing reached the file
  // The head is encoded again: had a member changed since, the text would not be the save's.
  std::string head;
  std::string head_err;
  if (all && wrote && EncodeDefinitionHead(v_, &head, &head_err) && head == head_) {
    *written = handed_;
    return true;
  }
  return file_.Restart(err);
}

}  // namespace vendrel
