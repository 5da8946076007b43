// The state file of the task UPDATE: what one run learnt of every regular file it described,
// so that the next run can take the digest and record count of a file whose status has not
// changed instead of reading it again. It lies beside the output as one of the program's work
// files (StatePath; the walk never describes it) and is written in walk order through the safe
// replacement of safefile.h (StateWriter), and read back the same way, one record at a time
// (StateReader), alongside the next walk, so that it costs little memory however large the
// tree. The text is checked whole (a SHA-256 of all of it in a trailer of fixed length) before
// the first record is handed out, so that a file cut short or spoilt is refused as a whole;
// the digest is made of pieces of the text, which the reader checks on several threads (a
// SHA-256 of a million files' state on one took a tenth of a second before the walk began).
// The records are parsed ahead on a thread of the reader's own, and a writer takes lines
// formatted wherever the caller likes (RecordLine), so that the thread that walks does little
// more per file than compare a path and append a line: on 100,000 files, parsing and
// formatting there cost a quarter of a re-run's time.
// Thread-safety: a writer or reader is used by one thread (RecordLine from any). Ownership:
// each owns its file, and the reader its thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vendrel/formats/file_record.h"
#include "vendrel/base/handoff.h"
#include "vendrel/base/hash.h"
#include "vendrel/durable/safefile.h"
#include "vendrel/base/thread_start.h"

namespace vendrel {

// The version written and the only one read.
inline constexpr int kStateVersion = 2;

// The digest of the trailer, over the text before it fed in order, piece by piece (see
// statefile.cpp); the reader works out the same digest with its pieces on several threads.
class StateDigest {
 public:
  void Update(const char* data, size_t n);
  std::string Finish();  // the digest in hex; once

 private:
  void EndPiece();

  Sha256 piece_, whole_;
  size_t in_piece_ = 0;
};

// The run a state belongs to.
struct StateHeader {
  std::string source;         // the source as given
  uint64_t root_device = 0;   // of the source, links followed
  uint64_t root_inode = 0;
  int64_t start_ns = 0;       // when the walk started, on the output's file system's clock
  std::string definition_uid; // the identifier and batch of the definition saved with it
  double batch = 0;
};

// The state file of the output `target`: DirName + WorkFileName(BaseName, "state") of the
// target with its links resolved; empty when they cannot be (ResolveTarget fails).
std::string StatePath(const std::string& target);

// Writes a state: Open (the temporary file is made then), Add in walk order, Commit. The
// lines are gathered into pieces of a MiB, which a thread of the writer's own digests and
// writes while the caller goes on (without one, the caller does).
class StateWriter {
 public:
  StateWriter() = default;
  StateWriter(const StateWriter&) = delete;
  StateWriter& operator=(const StateWriter&) = delete;
  ~StateWriter();  // an uncommitted state is abandoned
  // Makes the temporary file of `path`, and gives in `*now_ns` the file system's present
  // time: the change time of that file once its times were set to now.
  bool Open(const std::string& path, int64_t* now_ns, std::string* err);
  void SetHeader(const StateHeader& header);  // before the first Add
  // Appends the line of `record` to `*out`, as Add writes it.
  static void RecordLine(const FileRecord& record, std::string* out);
  void Add(const FileRecord& record);
  // Adds a record by its line from RecordLine.
  void AddLine(std::string_view line);
  // Writes the trailer and moves the file into place; false with the reason, the old state
  // then left as it was.
  bool Commit(std::string* err);

 private:
  void Put(std::string_view text);
  // Hands the lines gathered in `buffer_` on to be digested and written.
  void Hand();
  void Reserve();  // the room of one piece in `buffer_`
  // Digests and writes one piece (on the writer's thread, when it has one).
  void Write(std::string_view piece);
  void WriteBehind();  // the thread's body
  void StopThread();   // once every piece handed on is written

  SafeFileWriter file_;
  std::unique_ptr<StateDigest> digest_;
  std::string buffer_;
  uint64_t records_ = 0;
  Handoff<std::string, 2> pieces_;
  Thread thread_;
  // Of the pieces' writing: set where they are written, read after the thread ends.
  bool failed_ = false;
  std::string err_;
};

// Reads a state written by StateWriter.
class StateReader {
 public:
  StateReader() = default;
  StateReader(const StateReader&) = delete;
  StateReader& operator=(const StateReader&) = delete;
  // Opens and checks the whole file; false with a short reason ("there is none", "it is cut
  // short", "it is of another version", ...) when it cannot be used.
  bool Open(const std::string& path, std::string* why);
  ~StateReader();
  const StateHeader& header() const { return header_; }
  // The next record in file order; false at the end (or at a record that cannot be read,
  // which then ends the reading). The first call starts the thread that reads ahead (without
  // one, each call reads its record itself). `*record`'s room goes back to the reader.
  bool Next(FileRecord* record);

 private:
  // Records parsed ahead, handed over a batch at a time.
  static constexpr size_t kBatch = 512;
  struct Batch {
    FileRecord records[kBatch];
    size_t count = 0;
  };

  bool Parse(FileRecord* record);
  bool Line(std::string_view* line);
  bool Fill();
  void ReadAhead();

  Handoff<Batch, 4> batches_;
  Thread thread_;
  bool started_ = false;
  Batch* batch_ = nullptr;  // taken from batches_, not yet returned
  size_t taken_ = 0;        // of batch_'s records

  int fd_ = -1;
  StateHeader header_;
  int64_t body_end_ = 0;  // where the trailer starts
  std::vector<char> buffer_;
  size_t begin_ = 0, end_ = 0;  // the bytes read and not yet taken
  int64_t file_pos_ = 0;        // of the byte after them
};

}  // namespace vendrel
