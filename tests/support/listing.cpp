/*
 * Turns what a run left on disk into plain values that a test can compare with one equality check.
 * The directory functions go through sorted containers, so the order in which the file system
 * lists entries does not show. Definitions can be examined as a loaded object or as masked JSON
 * text.
 */
#include "support/listing.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <utility>

#include "support/run.h"
#include "vendrel/formats/definition_file.h"

namespace testing_support {

std::set<std::string> DirNames(const std::string& dir) {
  std::set<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") names.insert(n);
    }
    ::closedir(d);
  }
  return names;
}

std::vector<std::string> SortedNames(const std::string& dir) {
  // Opened once just to tell an unreadable directory from an empty one, since DirNames returns an
  // empty set for both. The failure is not fatal: the caller still gets an empty vector.
  if (DIR* d = ::opendir(dir.c_str())) {
    ::closedir(d);
  } else {
    ADD_FAILURE() << "cannot read the directory " << dir << ": " << std::strerror(errno);
  }
  const std::set<std::string> names = DirNames(dir);
  return {names.begin(), names.end()};
}

std::map<std::string, std::string> TreeSnapshot(const std::string& dir) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> seen;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(dir)) {
    const std::string rel = fs::relative(e.path(), dir).string();
    // Does not follow links, so a link to a directory or a dangling one is recorded as a link with
    // its target.
    const fs::file_status st = e.symlink_status();
    if (fs::is_regular_file(st)) {
      seen[rel] = "file " + ReadFile(e.path().string());
    } else if (fs::is_directory(st)) {
      seen[rel] = "directory";
    } else if (fs::is_symlink(st)) {
      seen[rel] = "link " + fs::read_symlink(e.path()).string();
    } else if (fs::is_fifo(st)) {
      seen[rel] = "fifo";
    } else {
      seen[rel] = "other";
    }
  }
  return seen;
}

ReadBack ReadDefinition(const std::string& path) {
  ReadBack r;
  testing::internal::CaptureStdout();
  auto [v, err] = vendrel::Load(vendrel::configuration{}, path, /*threads=*/8);
  testing::internal::GetCapturedStdout();
  r.ok = err.empty();
  r.err = err;
  r.v = std::move(v);
  return r;
}

std::set<std::string> ResourceNames(const vendrel::Vendrel& v) {
  std::set<std::string> names;
  if (v.Resources) {
    for (const vendrel::Resource& r : *v.Resources) names.insert(r.DocumentName);
  }
  return names;
}

std::string MaskedDefinition(const std::string& json) {
  // A plain scan: std::regex makes g++ 12 warn in the sanitizer builds.
  std::string out;
  out.reserve(json.size());
  size_t from = 0;
  for (;;) {
    size_t next = std::string::npos, key_size = 0;
    for (const std::string_view key : {"\"uid\": \"", "\"issueDate\": \"", "\"expires\": \""}) {
      const size_t at = json.find(key, from);
      // npos is the largest size_t, so a key that is not found never wins and the earliest match
      // does.
      if (at < next) {
        next = at;
        key_size = key.size();
      }
    }
    if (next == std::string::npos) break;
    const size_t value = next + key_size;
    const size_t end = json.find('"', value);
    if (end == std::string::npos) break;
    // Copies through the opening quote; the closing one goes out with the next piece. For "uid":
    // "ab" at offset 0, value is 8 and end is 10, giving "uid": "*".
    out.append(json, from, value - from).push_back('*');
    from = end;
  }
  out.append(json, from, std::string::npos);
  return out;
}

}  // namespace testing_support
