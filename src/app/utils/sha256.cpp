/*
 * Computes SHA-256 through OpenSSL's EVP calls, piecewise or in one shot. The context pointer
 * doubles as the state: it is set from construction until finish releases it, and update and
 * finish both refuse to run on null. A moved-from object is null too and so counts as finished.
 */
#include "app/utils/sha256.hpp"

#include <openssl/evp.h>

#include "app/utils/errors.hpp"

namespace marrobel {

void Sha256::Free::operator()(evp_md_ctx_st* context) const {
  EVP_MD_CTX_free(context);
}

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1) {
    throw StateError("SHA-256 is unavailable");
  }
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&& other) noexcept = default;
Sha256& Sha256::operator=(Sha256&& other) noexcept = default;

void Sha256::update(ByteSpan bytes) {
  if (!context_) throw StateError("SHA-256 is already finished");
  if (!bytes.empty() && EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()) != 1) {
    throw StateError("SHA-256 update failed");
  }
}

Bytes Sha256::finish() {
  if (!context_) throw StateError("SHA-256 is already finished");
  // Sized for OpenSSL's largest digest, then cut to the reported length below.
  Bytes digest(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  const bool ok = EVP_DigestFinal_ex(context_.get(), digest.data(), &length) == 1 && length == kDigestBytes;
  // Released before the result is checked, so a failed final also leaves the object spent.
  context_.reset();
  if (!ok) throw StateError("SHA-256 final failed");
  digest.resize(length);
  return digest;
}

Bytes Sha256::digest(ByteSpan bytes) {
  Sha256 hash;
  hash.update(bytes);
  return hash.finish();
}

std::string Sha256::hex(ByteSpan bytes) {
  return toHex(digest(bytes));
}

}  // namespace marrobel
