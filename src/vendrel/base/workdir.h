// The working directory by the path the user reached it through: the shell's $PWD when that
// is an absolute path without "." or ".." elements that names the same directory as "."
// (the same device and inode), as `pwd -L` gives it; else the path the system gives, with
// its links resolved. So a directory reached through a link keeps the link's path, as the
// user sees it. Reads the environment and the file system; any thread.
#pragma once

#include <string>

namespace vendrel {

// Empty when the system cannot tell the working directory.
std::string LogicalWorkingDirectory();

}  // namespace vendrel
