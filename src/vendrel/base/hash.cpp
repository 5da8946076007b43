#include "vendrel/base/hash.h"

#include <openssl/err.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <atomic>

#include "vendrel/base/fatal.h"
#include "vendrel/base/process_guards.h"

namespace vendrel {
namespace {

std::atomic<DigestFaultHook> fault_hook{nullptr};

bool Faulted(const char* step) {
  const DigestFaultHook hook = fault_hook.load();
  return hook != nullptr && hook(step);
}

// Only a broken library or exhausted memory gets here; there is no digest to go on with.
// The library records no error when it runs out of memory (it would need memory for the
// record), or one that says so: either is the report of exhausted memory, as the
// new-handler gives it. Anything else is the library's own failure.
[[noreturn]] void DigestFailure(const char* step) {
  const unsigned long first = ERR_peek_error();
  bool memory = first == 0;
  while (const unsigned long error = ERR_get_error()) {
    if (ERR_GET_REASON(error) == ERR_R_MALLOC_FAILURE) memory = true;
  }
  if (memory) OutOfMemory();
  char reason[256];
  ERR_error_string_n(first, reason, sizeof reason);
  Panic(std::string("sha256 ") + step + ": " + reason);
}

// Fetched once: an implicit fetch on every initialisation would cost a lookup per file.
// A failed fetch is not kept, so that it is never taken for the library's answer.
// The library is started without the site's OpenSSL configuration (OPENSSL_CONF or the
// system's openssl.cnf): SHA-256 comes from the built-in default provider whatever a
// configuration activates, and the statically linked program never loads a provider or
// engine module (which would need the build machine's shared C library).
const EVP_MD* Sha256Method() {
  static std::atomic<const EVP_MD*> kept{nullptr};
  if (const EVP_MD* md = kept.load(std::memory_order_acquire)) return md;
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  EVP_MD* md = Faulted("fetch") ? nullptr : EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (md == nullptr) DigestFailure("fetch");
  const EVP_MD* expected = nullptr;
  // Another thread's fetch may have come first: one method is kept, the other let go.
  if (!kept.compare_exchange_strong(expected, md, std::memory_order_acq_rel)) {
    EVP_MD_free(md);
    return expected;
  }
  return md;
}

}  // namespace

void SetDigestFaultHook(DigestFaultHook hook) { fault_hook.store(hook); }

Sha256::Sha256() : ctx_(nullptr) {
  const EVP_MD* md = Sha256Method();
  ctx_ = Faulted("context") ? nullptr : EVP_MD_CTX_new();
  if (ctx_ == nullptr) DigestFailure("context");
  if (EVP_DigestInit_ex(ctx_, md, nullptr) != 1) {
    EVP_MD_CTX_free(ctx_);  // the destructor does not run when a report throws
    ctx_ = nullptr;
    DigestFailure("init");
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::Restart() {
  // The method is the context's already, so the library keeps its state and only resets it.
  if (EVP_DigestInit_ex(ctx_, Sha256Method(), nullptr) != 1) DigestFailure("init");
}

void Sha256::Update(const unsigned char* data, size_t n) {
  if (n != 0 && EVP_DigestUpdate(ctx_, data, n) != 1) DigestFailure("update");
}

std::string Sha256::HexDigest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx_, digest, &length) != 1) DigestFailure("final");
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex(2 * length, '0');
  for (unsigned int i = 0; i < length; ++i) {
    hex[2 * i] = kDigits[digest[i] >> 4];
    hex[2 * i + 1] = kDigits[digest[i] & 0xf];
  }
  return hex;
}

std::string Sha256Hex(const std::string& data) {
  Sha256 sha;
  sha.Update(reinterpret_cast<const unsigned char*>(data.data()), data.size());
  return sha.HexDigest();
}

}  // namespace vendrel
