#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <string_view>

namespace morvane::http {

/// Writes all of `bytes`; false when the peer is gone.
asio::awaitable<bool> write_all(asio::ip::tcp::socket& socket, std::string_view bytes);

}  // namespace morvane::http
