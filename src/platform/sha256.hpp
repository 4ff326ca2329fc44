#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace morvane::platform {

/// An incremental SHA-256 digest from the platform's crypto library.
class Sha256 {
 public:
  static constexpr std::size_t DIGEST_SIZE = 32;
  using Digest = std::array<std::uint8_t, DIGEST_SIZE>;

  Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  ~Sha256();

  /// Feeds the next chunk of the message.
  void update(std::span<const std::byte> chunk);
  /// Ends the message and returns its digest; the object is spent afterwards.
  Digest finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace morvane::platform
