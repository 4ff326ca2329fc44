#pragma once

#include <filesystem>
#include <string>

#include "support/posix/scratch_dir.hpp"
#include "support/test_core.hpp"

namespace morvane::test {

/// Copies the test core, the file whose digest the build expects, to `name` in `dir` with `perms`;
/// returns the copy's path.
inline std::string copy_core(const ScratchDir& dir, const std::string& name,
                             std::filesystem::perms perms = std::filesystem::perms::owner_all) {
  const std::filesystem::path path = dir / name;
  std::filesystem::copy_file(TEST_CORE, path);
  std::filesystem::permissions(path, perms);
  return path.string();
}

}  // namespace morvane::test
