#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

namespace morvane::platform {

/// An incremental SHA-256 digest from the platform's crypto library. Every step can fail (the
/// library may not load, or refuse memory); the failure is the text of what went wrong.
class Sha256 {
 public:
  static constexpr std::size_t DIGEST_SIZE = 32;
  using Digest = std::array<std::uint8_t, DIGEST_SIZE>;

  /// A fresh digest, or why none could be made; a failed load is tried again at the next call.
  static std::expected<Sha256, std::string> create();

  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  ~Sha256();

  /// Feeds the next chunk of the message.
  std::expected<void, std::string> update(std::span<const std::byte> chunk);
  /// Ends the message and returns its digest; the object is spent afterwards.
  std::expected<Digest, std::string> finish();

  struct Impl;

 private:
  explicit Sha256(std::unique_ptr<Impl> impl) noexcept;

  std::unique_ptr<Impl> impl_;
};

}  // namespace morvane::platform
