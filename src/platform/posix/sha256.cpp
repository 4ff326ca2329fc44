#include "platform/sha256.hpp"

#include <openssl/evp.h>

#include "platform/system.hpp"

namespace morvane::platform {

namespace {

struct ContextDeleter {
  void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
};

}  // namespace

struct Sha256::Impl {
  std::unique_ptr<EVP_MD_CTX, ContextDeleter> context;
};

// A failing SHA-256 of the system's crypto library is a broken installation, not a request error.
Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  impl_->context.reset(EVP_MD_CTX_new());
  if (!impl_->context || EVP_DigestInit_ex(impl_->context.get(), EVP_sha256(), nullptr) != 1) {
    fatal_error("SHA-256 digest could not be initialised");
  }
}

Sha256::~Sha256() = default;

void Sha256::update(std::span<const std::byte> chunk) {
  if (EVP_DigestUpdate(impl_->context.get(), chunk.data(), chunk.size()) != 1) {
    fatal_error("SHA-256 digest update failed");
  }
}

Sha256::Digest Sha256::finish() {
  Digest digest{};
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(impl_->context.get(), digest.data(), &size) != 1 || size != DIGEST_SIZE) {
    fatal_error("SHA-256 digest could not be finished");
  }
  return digest;
}

}  // namespace morvane::platform
