#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/execution_context.hpp>
#include <cstddef>

namespace morvane::platform {

/// Gives the records that the I/O driver of `executor`'s context keeps for reuse after its sockets
/// close back to the allocator, then the allocator's free memory to the system
/// (release_free_memory). Call it from any thread; the work runs on the context, which one thread
/// must run, and ends about a second later. Calls made meanwhile are folded into it.
void release_socket_records(const asio::any_io_executor& executor) noexcept;

/// Records of closed sockets that `context`'s I/O driver keeps for reuse; none where it keeps none.
std::size_t kept_socket_records(asio::execution_context& context);

}  // namespace morvane::platform
