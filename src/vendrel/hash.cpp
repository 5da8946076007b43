#include "vendrel/hash.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include "vendrel/logging.h"

namespace vendrel {
namespace {

// Only a broken library or exhausted memory gets here; there is no digest to go on with.
[[noreturn]] void DigestFailure(const char* step) {
  char reason[256];
  ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
  Panic(std::string("sha256 ") + step + ": " + reason);
}

// Fetched once: an implicit fetch on every initialisation would cost a lookup per file.
const EVP_MD* Sha256Method() {
  static const EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (md == nullptr) DigestFailure("fetch");
  return md;
}

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, Sha256Method(), nullptr) != 1) {
    DigestFailure("init");
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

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
