#include "platform/sha256.hpp"

#include <algorithm>
#include <limits>

#include "platform/fatal_error.hpp"
#include "platform/windows/windows.hpp"

// bcrypt.h needs <windows.h> first.
#include <bcrypt.h>

namespace morvane::platform {

namespace {

struct AlgorithmDeleter {
  void operator()(void* algorithm) const noexcept { ::BCryptCloseAlgorithmProvider(algorithm, 0); }
};

struct HashDeleter {
  void operator()(void* hash) const noexcept { ::BCryptDestroyHash(hash); }
};

}  // namespace

// The hash is destroyed before its provider is closed.
struct Sha256::Impl {
  std::unique_ptr<void, AlgorithmDeleter> algorithm;
  std::unique_ptr<void, HashDeleter> hash;
};

// A failing SHA-256 of the system's crypto library is a broken installation, not a request error.
Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
    fatal_error("SHA-256 provider could not be opened");
  }
  impl_->algorithm.reset(algorithm);
  // The hash object's memory is left to CNG (no buffer given).
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (!BCRYPT_SUCCESS(::BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0))) {
    fatal_error("SHA-256 digest could not be initialised");
  }
  impl_->hash.reset(hash);
}

Sha256::~Sha256() = default;

void Sha256::update(std::span<const std::byte> chunk) {
  while (!chunk.empty()) {
    const ULONG size =
        static_cast<ULONG>(std::min<std::size_t>(chunk.size(), std::numeric_limits<ULONG>::max()));
    // CNG does not write the input; its parameter is merely not const.
    auto* bytes = reinterpret_cast<PUCHAR>(const_cast<std::byte*>(chunk.data()));
    if (!BCRYPT_SUCCESS(::BCryptHashData(impl_->hash.get(), bytes, size, 0))) {
      fatal_error("SHA-256 digest update failed");
    }
    chunk = chunk.subspan(size);
  }
}

Sha256::Digest Sha256::finish() {
  Digest digest{};
  if (!BCRYPT_SUCCESS(::BCryptFinishHash(impl_->hash.get(), digest.data(), DIGEST_SIZE, 0))) {
    fatal_error("SHA-256 digest could not be finished");
  }
  impl_->hash.reset();
  return digest;
}

}  // namespace morvane::platform
