#pragma once

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>
#include <cstddef>
#include <span>
#include <string_view>

#include "http/body.hpp"
#include "http/memory_budget.hpp"

namespace morvane::http {

/// An HTTP/1 reply on its way to the socket: the encoded bytes (head, and an owned body), then the
/// pieces of a shared body, sent in place by gathered writes.
class Http1Reply {
 public:
  Http1Reply() noexcept = default;
  /// `encoded` must stay valid until the reply is sent.
  explicit Http1Reply(std::string_view encoded, OutgoingBody shared = {}) noexcept
      : encoded_(encoded), shared_(std::move(shared)) {}

  /// True once every byte was sent.
  bool done() const noexcept { return encoded_.empty() && shared_.done(); }
  /// Unsent bytes of the encoded part, which the reply buffer holds (shared pieces are not counted).
  std::size_t encoded_left() const noexcept { return encoded_.size(); }
  /// Bytes of the shared text that the reply keeps alive until it is gone.
  std::size_t shared_size() const noexcept { return shared_.size(); }
  /// Buffers of the unsent bytes in order, as many as fit in `out`; how many were set.
  std::size_t buffers(std::span<asio::const_buffer> out) const noexcept;
  /// Marks `size` more bytes as sent.
  void advance(std::size_t size) noexcept;

 private:
  std::string_view encoded_;
  OutgoingBody shared_;
};

/// Writes what a non-blocking socket takes now (most replies fit in its buffer); false when the
/// peer is gone.
bool send_now(asio::ip::tcp::socket& socket, Http1Reply& reply);

/// Writes the rest of the reply, waiting for the peer to read, and notes each write on `holder`
/// (if any) as progress; false when the peer is gone.
asio::awaitable<bool> send_rest(asio::ip::tcp::socket& socket, Http1Reply& reply,
                                BudgetHolder* holder = nullptr);

}  // namespace morvane::http
