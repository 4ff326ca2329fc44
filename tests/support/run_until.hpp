#pragma once

#include <asio/io_context.hpp>
#include <chrono>

#include "support/eventually.hpp"

namespace morvane::test {

/// Runs `context` until `done` holds (true) or PROMPT_DEADLINE has passed (false).
template <typename Done>
bool run_until(asio::io_context& context, Done done) {
  // Short slices, so that `done` is checked soon after the handler that makes it hold.
  constexpr std::chrono::milliseconds slice{10};
  const auto deadline = std::chrono::steady_clock::now() + PROMPT_DEADLINE;
  while (!done() && std::chrono::steady_clock::now() < deadline) context.run_for(slice);
  return done();
}

}  // namespace morvane::test
