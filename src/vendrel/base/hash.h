// SHA-256, the digest of every resource's contents (the configured algorithm text is only
// recorded, never examined). The content pass (resource.h) feeds it as it reads. A Sha256
// owns its library context and is used by one thread at a time; any number may exist at
// once. Memory running out inside the library is the report of exhausted memory (process_guards.h:
// "out of memory while ...", exit status 1); any other failure of the library is a fatal
// stop. The library starts without reading an OpenSSL configuration file: the digest is the
// built-in provider's, whatever OPENSSL_CONF or the system's openssl.cnf names.
#pragma once

#include <cstddef>
#include <string>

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
  // The digest of everything added, as 64 lower-case hexadecimal digits. Call once, then
  // Restart before adding more.
  std::string HexDigest();
  // Starts a new digest on the same context: the library's setup of a context costs more
  // than the digest of a small file.
  void Restart();

 private:
  evp_md_ctx_st* ctx_;
};

// The digest of an in-memory text, as 64 lower-case hexadecimal digits.
std::string Sha256Hex(const std::string& data);

// For tests: a function consulted before the library is asked for the method ("fetch", until
// a fetch has succeeded) and for a context ("context"); when it returns true, that step fails
// as it does when the library finds no memory. Null for none; safe to set from any thread.
using DigestFaultHook = bool (*)(const char* step);
void SetDigestFaultHook(DigestFaultHook hook);

}  // namespace vendrel
