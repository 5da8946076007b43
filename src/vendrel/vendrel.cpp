#include "vendrel/vendrel.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "vendrel/json.h"
#include "vendrel/logging.h"
#include "vendrel/safefile.h"
#include "vendrel/uuid.h"

namespace vendrel {
namespace {

// One line on standard output (the definition's reading and writing report there).
void PrintLine(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// The whole file at `path` in `*buf` (`*size` bytes). The buffer is not zero-filled first:
// a definition can be a hundred megabytes.
bool ReadWholeFile(const std::string& path, std::unique_ptr<char[]>* buf, size_t* size,
                   std::string* err) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *err = FileOpError("open", path, errno);
    return false;
  }
  struct stat st;
  size_t capacity = ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
  capacity += 4096;  // room to see the end of the file in the same read
  std::unique_ptr<char[]> data(new char[capacity]);
  size_t used = 0;
  for (;;) {
    if (used == capacity) {  // the file grew while it was read
      size_t bigger = capacity * 2;
      std::unique_ptr<char[]> grown(new char[bigger]);
      std::copy(data.get(), data.get() + used, grown.get());
      data = std::move(grown);
      capacity = bigger;
    }
    ssize_t n = ::read(fd, data.get() + used, capacity - used);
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
  *buf = std::move(data);
  *size = used;
  return true;
}

}  // namespace

Vendrel NewVendrel() {
  Vendrel v;
  v.Content_type = "application/vnd.vendrel.json";
  v.Uid = NewUid();
  v.Custom.emplace();
  v.Custom->emplace_back(GetSoftware());
  v.Custom->emplace_back(GetSpatial());
  v.Custom->emplace_back(GetTemporal());
  v.config = NewConfiguration();
  return v;
}

std::pair<Vendrel, std::string> Load(configuration c, const std::string& pathFile) {
  std::unique_ptr<char[]> text;
  size_t size = 0;
  std::string err;
  if (!ReadWholeFile(pathFile, &text, &size, &err)) return {Vendrel{}, err};
  Vendrel v;
  if (!DecodeDefinition(std::string_view(text.get(), size), &v, &err)) {
    PrintLine("error: " + err);
    return {std::move(v), err};
  }
  text.reset();
  v.config = std::move(c);
  return {std::move(v), std::string()};
}

bool Vendrel::Save(const std::string& pathFile) const {
  if (pathFile.empty()) return false;
  std::string err;
  // Every value is checked before the file is touched, so an encoding failure leaves an
  // existing file as it was even when it has to be written in place.
  if (!CheckEncodable(*this, &err)) {
    PrintLine(err);
    return false;
  }
  SafeFileWriter file;
  bool ok = file.Open(pathFile, 0644, &err) &&
            WriteDefinition(
                *this,
                [&file](std::string_view piece, std::string* write_err) {
                  return file.Write(piece, write_err);
                },
                &err) &&
            file.Commit(&err);
  if (!ok) {
    file.Abort();
    WriteLog("Error saving to '" + pathFile + "': " + err);
  }
  return ok;
}

}  // namespace vendrel
