/*
 * Names the working directory as PWD spells it, links included, when that is a clean absolute path
 * to it; otherwise as getcwd does.
 */
#include "vendrel/base/workdir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "vendrel/formats/config.h"
#include "vendrel/base/paths.h"

namespace vendrel {
namespace {

std::string SystemWorkingDirectory() {
  std::vector<char> buf(4096);
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) return buf.data();
    // ERANGE means the path did not fit: 4096 bytes become 8192, and so on.
    if (errno != ERANGE) return "";
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

std::string LogicalWorkingDirectory() {
  const std::string pwd = Loadenv("PWD", "");
  struct stat named, here;
  if (!pwd.empty() && pwd.front() == '/' && CleanPath(pwd) == pwd &&
      ::stat(pwd.c_str(), &named) == 0 && ::stat(".", &here) == 0 &&
      named.st_dev == here.st_dev && named.st_ino == here.st_ino) {
    return pwd;
  }
  return SystemWorkingDirectory();
}

}  // namespace vendrel
