#include "http/socket_io.hpp"

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace morvane::http {

asio::awaitable<bool> write_all(asio::ip::tcp::socket& socket, std::string_view bytes) {
  asio::error_code error;
  co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()),
                             asio::redirect_error(asio::use_awaitable, error));
  co_return !error;
}

}  // namespace morvane::http
