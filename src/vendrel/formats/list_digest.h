// The digest a part records of its resource list (part.h): SHA-256 of the bytes of the value
// of a definition's top-level "resources" member exactly as its text holds them, from the
// '[' that opens the list to the ']' that closes it, both included (of a member given twice,
// the later one, as reading takes it). A text whose member is absent or not a list has the
// digest of no bytes. The text is fed piece by piece, in order, as it is written or read; it
// is expected to be well-formed JSON (of other text the result is some digest, never a
// failure). One object per text, on one thread at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "vendrel/base/hash.h"

namespace vendrel {

class ResourceListDigest {
 public:
  // The next bytes of the text.
  void Feed(std::string_view piece);
  // The digest, as 64 lower-case hexadecimal digits, once the whole text was fed. Call once.
  std::string HexDigest();

 private:
  // Whether the key just read at the top level is "resources".
  bool KeyIsResources() const { return key_ == "resources" && !key_long_; }

  Sha256 sha_;
  int depth_ = 0;               // of objects and lists around the byte at hand
  bool in_string_ = false;
  bool escaped_ = false;        // the byte before was a backslash within a string
  bool expect_key_ = false;     // at the top level, where a member's key may come
  bool reading_key_ = false;    // within that key
  bool expect_value_ = false;   // at the top level, after the key's ':'
  bool value_is_list_ = false;  // the member being read is "resources"
  bool hashing_ = false;        // within the list
  std::string key_;             // the top-level key just read, its first bytes
  bool key_long_ = false;
};

// The digest of the file at `path`, read in pieces of 1 MiB. False with `err` ("open PATH:
// reason", "read PATH: reason", or the refusal of a node that is not a regular file) when it
// cannot be read.
bool FileResourceListDigest(const std::string& path, std::string* hex, std::string* err);

}  // namespace vendrel
