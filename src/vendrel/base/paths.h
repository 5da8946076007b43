// Lexical operations on "/"-separated paths: they look at the text alone, never at the file
// system, so links and ".." are not resolved against anything.
#pragma once

#include <string>
#include <string_view>

namespace vendrel {

// The shortest path naming the same file by lexical rules alone: doubled separators and "."
// elements removed, an element followed by ".." removed with it, ".." directly under the root
// dropped, trailing separators removed. The empty path is ".".
std::string CleanPath(std::string_view path);

// The last element of `path`, trailing separators ignored:
//   "" -> "."   "/" -> "/"   "a/" -> "a"   "a//" -> "a"   "/a" -> "a"   "a/b/" -> "b"
// A path of separators only gives "/". The walk names its root by it (a root given as "a/"
// is named "a", as its entries are) and a described file's DocumentName comes from it.
std::string BaseName(std::string_view path);

// The directory part of `path`: the text before its last separator, with the separators
// that end it removed; "." when `path` holds no separator, "/" when only separators precede
// the last one. Unlike BaseName it does not skip a trailing separator:
//   "" -> "."   "/" -> "/"   "a/" -> "a"   "a//" -> "a"   "/a" -> "/"   "a/b/" -> "a/b"
// The safe file writer makes its work files in DirName(target), named after
// BaseName(target); a target with a trailing separator is refused before that.
std::string DirName(std::string_view path);

// The entry `name` of the directory `dir` (a DirName): `dir` + "/" + `name`, "/" + `name`
// in the root.
std::string JoinName(std::string_view dir, std::string_view name);

// `path` made absolute against the directory `cwd` (itself absolute; empty: not known, and
// `path` stays as it is) when it is relative, and cleaned by CleanPath: links are not resolved, so two links to one tree stay two paths.
//   ("data", "/home/u") -> "/home/u/data"   ("../x/", "/a/b") -> "/a/x"   ("/d/./e", ...) -> "/d/e"
std::string AbsolutePath(std::string_view path, std::string_view cwd);

}  // namespace vendrel
