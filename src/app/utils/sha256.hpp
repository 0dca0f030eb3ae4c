#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "app/utils/bytes.hpp"

// OpenSSL's context type, so that this header does not pull in OpenSSL's.
struct evp_md_ctx_st;

namespace marrobel {

// SHA-256 (FIPS 180-4) on the calling thread, with OpenSSL: incremental (update, then finish once) or
// one-shot (digest, hex). The one place that holds an OpenSSL digest context for SHA-256. Move-only.
class Sha256 {
 public:
  static constexpr std::size_t kDigestBytes = 32;

  // StateError "SHA-256 is unavailable" when OpenSSL cannot give a context.
  Sha256();
  ~Sha256();
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  // Feeds `bytes` (an empty span does nothing). StateError once finished.
  void update(ByteSpan bytes);
  // The 32-byte digest; the object is then spent (StateError on any later update or finish).
  Bytes finish();
  std::string finishHex() { return toHex(finish()); }
  bool finished() const { return !context_; }

  static Bytes digest(ByteSpan bytes);
  // 64 lowercase hex digits.
  static std::string hex(ByteSpan bytes);

 private:
  struct Free {
    void operator()(evp_md_ctx_st* context) const;
  };
  std::unique_ptr<evp_md_ctx_st, Free> context_;
};

}  // namespace marrobel
