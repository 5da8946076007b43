#include "vendrel/vendrel.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "vendrel/json.h"
#include "vendrel/logging.h"
#include "vendrel/pipeline.h"
#include "vendrel/safefile.h"
#include "vendrel/uuid.h"

namespace vendrel {
namespace {

// Room for a whole file. Large buffers are mapped with all their pages populated in one
// go: a definition can be a hundred megabytes, and faulting that in page by page costs more
// than reading it. The contents start undefined.
class FileBuffer {
 public:
  FileBuffer() = default;
  FileBuffer(const FileBuffer&) = delete;
  FileBuffer& operator=(const FileBuffer&) = delete;
  ~FileBuffer() { Release(); }

  char* data() const { return data_; }
  size_t capacity() const { return capacity_; }

  // Makes room for `n` bytes, keeping the first `keep`.
  void Grow(size_t n, size_t keep) {
    char* fresh = nullptr;
    bool mapped = false;
    if (n >= kMapFrom) {
      void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
      if (p != MAP_FAILED) {
        fresh = static_cast<char*>(p);
        mapped = true;
      }
    }
    if (!fresh) fresh = new char[n];
    if (keep > 0) std::memcpy(fresh, data_, keep);
    Release();
    data_ = fresh;
    capacity_ = n;
    mapped_ = mapped;
  }

 private:
  static constexpr size_t kMapFrom = size_t{1} << 20;

  void Release() {
    if (mapped_) {
      ::munmap(data_, capacity_);
    } else {
      delete[] data_;
    }
    data_ = nullptr;
    capacity_ = 0;
    mapped_ = false;
  }

  char* data_ = nullptr;
  size_t capacity_ = 0;
  bool mapped_ = false;
};

// Reads the whole file at `path` into `buf`; its length in `*size`.
bool ReadWholeFile(const std::string& path, FileBuffer* buf, size_t* size, std::string* err) {
  // Not blocking: a named pipe without a writer gives its end at once instead of a wait.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *err = FileOpError("open", path, errno);
    return false;
  }
  struct stat st;
  size_t expected = ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
  buf->Grow(expected + 4096, 0);  // room to see the end of the file in the same read
  size_t used = 0;
  for (;;) {
    if (used == buf->capacity()) buf->Grow(buf->capacity() * 2, used);  // the file grew
    ssize_t n = ::read(fd, buf->data() + used, buf->capacity() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      *err = FileOpError("read", path, errno);
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  ::close(fd);
  *size = used;
  return true;
}

// Writes `v`, whose values have been checked to be encodable, into `file` and commits it.
bool WriteChecked(const Vendrel& v, SafeFileWriter& file, const std::string& pathFile,
                  const ResourceSource* resources = nullptr) {
  std::string err;
  bool ok = WriteDefinition(
                v,
                [&file](std::string_view piece, std::string* write_err) {
                  return file.Write(piece, write_err);
                },
                // One thread encodes: here the write and the sync of the text cost more
                // than encoding it, and encoding in chunks on threads made saving slower.
                &err, 1, resources) &&
            file.Commit(&err);
  if (!ok) {
    file.Abort();
    WriteLog("Error saving to '" + pathFile + "': " + err);
  }
  return ok;
}

}  // namespace

Vendrel NewVendrel() {
  Vendrel v;
  v.Content_type = "application/vnd.vendrel.json";
  v.Uid = NewUid();
  // Custom starts absent, so its vector must exist before the appends below reach through it.
  v.Custom.emplace();
  v.Custom->emplace_back(GetSoftware());
  v.Custom->emplace_back(GetSpatial());
  v.Custom->emplace_back(GetTemporal());
  v.config = NewConfiguration();
  return v;
}

std::pair<Vendrel, std::string> Load(configuration c, const std::string& pathFile) {
  Vendrel v;
  std::string err;
  {
    FileBuffer text;
    size_t size = 0;
    if (!ReadWholeFile(pathFile, &text, &size, &err)) return {std::move(v), err};
    if (!DecodeDefinition(std::string_view(text.data(), size), &v, &err, ThreadCount())) {
      PrintOut("error: " + err);
      return {std::move(v), err};
    }
  }
  v.config = std::move(c);
  return {std::move(v), std::string()};
}

bool Vendrel::Save(const std::string& pathFile) const {
  if (pathFile.empty()) return false;
  std::string err;
  // Every value is checked before the file is touched, so an encoding failure creates
  // nothing.
  const size_t workers = ThreadCount();
  if (!CheckEncodable(*this, &err, workers)) {
    PrintOut(err);
    return false;
  }
  SafeFileWriter file;
  if (!file.Open(pathFile, 0644, &err)) {
    WriteLog("Error saving to '" + pathFile + "': " + err);
    return false;
  }
  return WriteChecked(*this, file, pathFile);
}

bool Vendrel::Save(SafeFileWriter& file, const std::string& pathFile,
                   const ResourceSource* resources) const {
  std::string err;
  const size_t workers = ThreadCount();
  if (!CheckEncodable(*this, &err, workers, resources)) {
    file.Abort();
    PrintOut(err);
    return false;
  }
  return WriteChecked(*this, file, pathFile, resources);
}

}  // namespace vendrel
