// A regular file mapped for reading, so that a large text is read where it lies instead of
// being copied into memory first: pages come in as they are first read, and whole pages
// that reading has gone past can be let go again (they come back from the file if they are
// read once more). A file that shrinks while it is mapped would otherwise end the process
// with SIGBUS at the first page past its new end; here such a page reads as zero bytes and
// the mapping says it was cut short. Both rest on Linux (mapfile_linux.cpp): a page let go with
// MADV_DONTNEED from a private file mapping is read from the file again, and the bus error is
// caught by a process-wide SIGBUS handler, installed at the first Map, that knows at most 16
// mappings at once. A MappedFile owns its mapping, not the descriptor it was made from; Map
// and Unmap are its owner's, the reads, LetGo and cut_short any thread's while it is mapped.
#pragma once

#include <cstddef>
#include <string_view>

namespace vendrel {

class MappedFile {
 public:
  MappedFile() = default;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  // Maps the first `size` bytes (at least 1) of the regular file open at `fd` read-only.
  // False, with nothing mapped, when the file cannot be mapped or 16 mappings are open
  // already (the caller reads it as any other file then). The descriptor may be closed
  // afterwards.
  bool Map(int fd, size_t size);

  std::string_view text() const { return std::string_view(data_, size_); }

  // Lets go of the memory of the whole pages inside [from, to) of text(); their bytes stay
  // readable. Safe to call from several threads at once.
  void LetGo(const char* from, const char* to) const;

  // Whether a page past the file's end was read (those bytes read as zero): the file
  // became shorter while it was mapped.
  bool cut_short() const;

  // Ends the mapping (nothing when there is none); the destructor does the same.
  void Unmap();

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
  size_t length_ = 0;  // of the mapping: size_ rounded up to whole pages
  int slot_ = -1;      // in the table the SIGBUS handler consults
};

}  // namespace vendrel
