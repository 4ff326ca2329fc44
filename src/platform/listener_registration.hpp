#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>

#include <expected>

namespace morvane::platform {

/// The last steps of listener creation on every platform: hand the bound, listening socket that
/// `owner` holds to the runtime's I/O driver, then read back its address. The OS error code of the
/// step that failed; the socket stays with `owner` until the runtime has taken it.
template <class SocketOwner>
std::expected<asio::ip::tcp::acceptor, int> register_listener(const asio::any_io_executor& executor,
                                                              const asio::ip::tcp& protocol, SocketOwner& owner) {
  asio::ip::tcp::acceptor acceptor(executor);
  asio::error_code error;
  acceptor.assign(protocol, owner.get(), error);
  if (error) return std::unexpected(error.value());
  owner.release();  // the acceptor owns it now
  acceptor.local_endpoint(error);
  if (error) return std::unexpected(error.value());
  return acceptor;
}

}  // namespace morvane::platform
