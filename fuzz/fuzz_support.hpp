#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace morvane::fuzz {

/// Ends the run as a crash, so libFuzzer keeps the input, when a property does not hold.
inline void check(bool holds, const char* what) {
  if (!holds) {
    std::fprintf(stderr, "property violated: %s\n", what);
    std::abort();
  }
}

/// The input as text.
inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

/// Deterministic choices (piece sizes, modes) derived from the input itself, so that seed files
/// stay plain protocol bytes and every crash replays from its input alone.
class Choices {
 public:
  explicit Choices(std::string_view input) {
    std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
    for (char c : input) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    state_ = hash;
  }

  /// A number in [0, bound).
  std::size_t below(std::size_t bound) { return bound == 0 ? 0 : static_cast<std::size_t>(next() % bound); }

  /// The size of the next piece of a stream: mostly small, sometimes a few kilobytes.
  std::size_t piece_size() {
    constexpr std::size_t SMALL_PIECE = 16;
    constexpr std::size_t LARGE_PIECE = 4096;
    return 1 + (below(8) == 0 ? below(LARGE_PIECE) : below(SMALL_PIECE));
  }

 private:
  std::uint64_t next() {  // splitmix64
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }

  std::uint64_t state_;
};

}  // namespace morvane::fuzz
