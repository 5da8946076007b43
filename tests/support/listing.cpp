#include "support/listing.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "vendrel/definition_file.h"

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
  if (DIR* d = ::opendir(dir.c_str())) {
    ::closedir(d);
  } else {
    ADD_FAILURE() << "cannot read the directory " << dir << ": " << std::strerror(errno);
  }
  const std::set<std::string> names = DirNames(dir);
  return {names.begin(), names.end()};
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

}  // namespace testing_support
