// Content digests: the `hash` record of a file (NewVendrelHash) and the streaming SHA-256
// behind it. The algorithm text is recorded as given and never examined; the digest is always
// SHA-256, read through a fixed buffer. A file that cannot be read is a fatal log line.
#pragma once

#include <cstddef>
#include <string>

#include "vendrel/vendrel.h"

struct evp_md_ctx_st;

namespace vendrel {

// SHA-256 over bytes added piece by piece (OpenSSL's EVP interface, which uses the CPU's
// SHA instructions where there are any).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(const unsigned char* data, size_t n);
  // The digest of everything added, as 64 lower-case hexadecimal digits. Call once.
  std::string HexDigest();

 private:
  evp_md_ctx_st* ctx_;
};

// The digest of an in-memory text, as 64 lower-case hexadecimal digits.
std::string Sha256Hex(const std::string& data);

// `Algo` = `algo`; `Value` = `value` when it is given (the file is not touched), else the
// SHA-256 of the file at `filePath`; `Signed` = whether `sign` is non-empty (the sign-key file
// is never opened). A file that cannot be opened or read ends the process with the fatal log
// line "open PATH: reason" or "read PATH: reason".
hash NewVendrelHash(const std::string& algo, const std::string& filePath,
                    const std::string& value, const std::string& sign);

}  // namespace vendrel
