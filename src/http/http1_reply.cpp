#include "http/http1_reply.hpp"

#include <array>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

namespace morvane::http {

namespace {

/// Buffers handed to one write when nothing waits: as many as one system call takes here.
constexpr std::size_t SEND_NOW_BUFFERS = 64;
/// Buffers of a write that waits for the peer; they stay in the waiting task, so it stays small.
constexpr std::size_t SEND_REST_BUFFERS = 16;

}  // namespace

std::size_t Http1Reply::buffers(std::span<asio::const_buffer> out) const noexcept {
  std::size_t filled = 0;
  if (!encoded_.empty() && !out.empty()) out[filled++] = asio::buffer(encoded_.data(), encoded_.size());
  std::array<std::string_view, SEND_NOW_BUFFERS> pieces;
  const std::size_t count =
      shared_.peek(std::span(pieces).first(std::min(pieces.size(), out.size() - filled)));
  for (std::size_t i = 0; i < count; ++i) out[filled++] = asio::buffer(pieces[i].data(), pieces[i].size());
  return filled;
}

void Http1Reply::advance(std::size_t size) noexcept {
  const std::size_t from_encoded = std::min(size, encoded_.size());
  encoded_.remove_prefix(from_encoded);
  shared_.advance(size - from_encoded);
}

bool send_now(asio::ip::tcp::socket& socket, Http1Reply& reply) {
  std::array<asio::const_buffer, SEND_NOW_BUFFERS> buffers;
  while (!reply.done()) {
    const std::size_t count = reply.buffers(buffers);
    const auto batch = std::span(buffers).first(count);
    asio::error_code error;
    const std::size_t sent = socket.write_some(batch, error);
    if (error == asio::error::would_block || error == asio::error::try_again) return true;
    if (error) return false;
    reply.advance(sent);
    if (sent < asio::buffer_size(batch)) return true;  // the socket's buffer is full
  }
  return true;
}

asio::awaitable<bool> send_rest(asio::ip::tcp::socket& socket, Http1Reply& reply, BudgetHolder* holder) {
  std::array<asio::const_buffer, SEND_REST_BUFFERS> buffers;
  while (!reply.done()) {
    const std::size_t count = reply.buffers(buffers);
    asio::error_code error;
    const std::size_t sent = co_await socket.async_write_some(
        std::span(buffers).first(count), asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return false;
    reply.advance(sent);
    if (holder != nullptr) holder->note_progress();
  }
  co_return true;
}

}  // namespace morvane::http
