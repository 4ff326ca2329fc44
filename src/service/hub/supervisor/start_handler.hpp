#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "service/hub/supervisor/blocking_executor.hpp"
#include "service/hub/supervisor/core_slot.hpp"

namespace morvane::hub {

/// Most files hashed at once; further starts wait their turn.
inline constexpr std::size_t MAX_CONCURRENT_HASHES = 4;

/// Reply text of a start whose client cancelled it before its file was hashed; nobody reads it.
inline constexpr std::string_view ABANDONED_START_TEXT =
    "The start was cancelled before its file was verified";

/// Where the two stages of a start run: hashing on its own bounded pool, so that the launch step
/// and stop, which run with the other blocking work, never wait behind a hash.
struct StartExecutors {
  BlockingExecutor& hashing;
  BlockingExecutor& launching;
};

/// The start route's handler: verifies the file at `path` on the hashing pool and, on a match,
/// replaces the running core by it, started with `arg`, on the launching pool. Returns the reply
/// text: empty after a launch, the mismatch message, the launch error (also logged), or why a
/// stage could not run (also on standard error). A start
/// that is `abandoned()` when its hash would begin is dropped: nothing is opened, hashed, launched
/// or logged; one abandoned while its file is hashed stops hashing it.
asio::awaitable<std::string> handle_start(StartExecutors executors, std::string path, std::string arg,
                                          std::function<bool()> abandoned, CoreSlot& slot);

}  // namespace morvane::hub
