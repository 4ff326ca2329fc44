#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "platform/file.hpp"
#include "platform/process.hpp"

namespace morvane::test {

/// The test core as this platform's file functions name it (under Wine: by its drive path).
#ifdef MORVANE_TEST_CORE_WINDOWS_PATH
inline constexpr const char* TEST_CORE = MORVANE_TEST_CORE_WINDOWS_PATH;
#else
inline constexpr const char* TEST_CORE = MORVANE_TEST_CORE_PATH;
#endif

/// `bytes` as lowercase hex, the form of the test core's argument report (`argv:N:<hex>`).
inline std::string hex(std::string_view bytes) {
  constexpr std::string_view digits = "0123456789abcdef";
  std::string text;
  for (const char c : bytes) {
    text += digits[static_cast<unsigned char>(c) >> 4];
    text += digits[static_cast<unsigned char>(c) & 0x0f];
  }
  return text;
}

/// Launches `path` with `arg`, keeping the verified file open only for the launch.
inline std::expected<platform::LaunchedCore, std::string> launch(const std::string& path,
                                                                 const std::string& arg) {
  auto file = platform::VerifiedFile::open(path);
  if (!file) {
    return std::unexpected("open failed: " + std::to_string(file.error()));
  }
  return platform::spawn_core(*file, path, arg);
}

}  // namespace morvane::test
