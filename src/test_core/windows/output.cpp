#include "test_core/output.hpp"

#include <algorithm>
#include <cstddef>

#include "platform/windows/windows.hpp"

namespace morvane::test_core {
namespace {

/// Largest single WriteFile request.
constexpr std::size_t WRITE_CHUNK_SIZE = 1 << 20;

/// Set by `strict`.
bool strict_writes = false;

}  // namespace

// A failed WriteFile only returns an error here; nothing to set up.
void prepare_output() {}

void make_writes_strict() { strict_writes = true; }

void write_bytes(Stream stream, std::string_view bytes) {
  const HANDLE handle = GetStdHandle(stream == Stream::out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
    return;
  }
  while (!bytes.empty()) {
    DWORD written = 0;
    const auto request = static_cast<DWORD>(std::min(bytes.size(), WRITE_CHUNK_SIZE));
    if (!WriteFile(handle, bytes.data(), request, &written, nullptr) || written == 0) {
      if (strict_writes) ExitProcess(WRITE_FAILED_STATUS);
      return;  // write failures are ignored on purpose
    }
    bytes.remove_prefix(written);
  }
}

}  // namespace morvane::test_core
