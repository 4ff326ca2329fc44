#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "platform/process.hpp"

namespace morvane::test {

/// Everything the core writes to standard error until its end, which must be a clean one.
inline std::string read_to_end(platform::ErrorPipe& pipe) {
  using platform::ErrorPipe;
  std::string text;
  std::byte buffer[256];
  for (;;) {
    const ErrorPipe::ReadResult result = pipe.read(buffer);
    if (result.status != ErrorPipe::ReadStatus::data) {
      EXPECT_EQ(result.status, ErrorPipe::ReadStatus::end_of_stream);
      return text;
    }
    text.append(reinterpret_cast<const char*>(buffer), result.size);
  }
}

/// The core's standard error up to and including its first LF.
inline std::string read_line(platform::ErrorPipe& pipe) {
  std::string text;
  std::byte byte[1];
  while (!text.ends_with('\n') && pipe.read(byte).status == platform::ErrorPipe::ReadStatus::data) {
    text.push_back(static_cast<char>(byte[0]));
  }
  return text;
}

}  // namespace morvane::test
