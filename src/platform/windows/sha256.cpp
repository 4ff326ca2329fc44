#include "platform/sha256.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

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

/// The text of a failed CNG step: what failed and the NTSTATUS in hex.
std::string failure_text(const char* step, NTSTATUS status) {
  constexpr char digits[] = "0123456789abcdef";
  std::string code = "0x";
  for (int shift = 28; shift >= 0; shift -= 4) {
    code += digits[(static_cast<unsigned long>(status) >> shift) & 0xf];
  }
  return std::string(step) + " (status " + code + ")";
}

}  // namespace

// The hash is destroyed before its provider is closed.
struct Sha256::Impl {
  std::unique_ptr<void, AlgorithmDeleter> algorithm;
  std::unique_ptr<void, HashDeleter> hash;
};

Sha256::Sha256(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

// Opened afresh for each digest, so a provider that failed once is simply asked again next time.
std::expected<Sha256, std::string> Sha256::create() {
  auto impl = std::make_unique<Impl>();
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  NTSTATUS status = ::BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
  if (!BCRYPT_SUCCESS(status)) {
    return std::unexpected(failure_text("SHA-256 provider could not be opened", status));
  }
  impl->algorithm.reset(algorithm);
  // The hash object's memory is left to CNG (no buffer given).
  BCRYPT_HASH_HANDLE hash = nullptr;
  status = ::BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0);
  if (!BCRYPT_SUCCESS(status)) {
    return std::unexpected(failure_text("SHA-256 digest could not be initialised", status));
  }
  impl->hash.reset(hash);
  return Sha256(std::move(impl));
}

std::expected<void, std::string> Sha256::update(std::span<const std::byte> chunk) {
  while (!chunk.empty()) {
    const ULONG size =
        static_cast<ULONG>(std::min<std::size_t>(chunk.size(), std::numeric_limits<ULONG>::max()));
    // CNG does not write the input; its parameter is merely not const.
    auto* bytes = reinterpret_cast<PUCHAR>(const_cast<std::byte*>(chunk.data()));
    const NTSTATUS status = ::BCryptHashData(impl_->hash.get(), bytes, size, 0);
    if (!BCRYPT_SUCCESS(status)) {
      return std::unexpected(failure_text("SHA-256 digest update failed", status));
    }
    chunk = chunk.subspan(size);
  }
  return {};
}

std::expected<Sha256::Digest, std::string> Sha256::finish() {
  Digest digest{};
  const NTSTATUS status = ::BCryptFinishHash(impl_->hash.get(), digest.data(), DIGEST_SIZE, 0);
  impl_->hash.reset();
  if (!BCRYPT_SUCCESS(status)) {
    return std::unexpected(failure_text("SHA-256 digest could not be finished", status));
  }
  return digest;
}

}  // namespace morvane::platform
