#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

// The bounds of the HTTP layer, shared by both protocols; each is defined here only.
namespace morvane::http {

/// Largest request head, 417,792 bytes: a first 8,192 plus 100 header lines of 4,096 (a bound of
/// its own, not the size of any buffer). On HTTP/2, the bytes of names and values of one header list.
inline constexpr std::size_t MAX_HEAD_SIZE = 8192 + 100 * 4096;
/// Most header fields in one request head (HTTP/2 pseudo-headers aside).
inline constexpr std::size_t MAX_HEADER_FIELDS = 100;
/// Longest HTTP/1 request target.
inline constexpr std::size_t MAX_TARGET_SIZE = 65534;

/// Largest request body that the service reads.
inline constexpr std::size_t MAX_BODY_SIZE = 1024 * 1024;
/// Largest unread HTTP/1 body that is read and dropped after the reply so that the connection can
/// go on; a larger one (announced or received) ends the connection instead.
inline constexpr std::size_t DISCARDED_BODY_LIMIT = MAX_BODY_SIZE;
/// The HTTP/2 stream and connection window: as much as the largest body.
inline constexpr std::uint32_t HTTP2_INITIAL_WINDOW_SIZE = MAX_BODY_SIZE;

/// Kernel send buffer of a connection (the kernel doubles it for its own bookkeeping). Fixed, so
/// that a reply its client does not read holds this much kernel memory and not the several MiB
/// that the kernel's autotuning grows it to; a reader that keeps up sees no difference.
inline constexpr int SOCKET_SEND_BUFFER_SIZE = 256 * 1024;

/// Room a socket read is offered at least.
inline constexpr std::size_t READ_BUFFER_SIZE = 16 * 1024;
/// How long a connection's read waits with its buffer before the connection counts as idle and
/// gives its buffers back: a busy connection keeps them, so it pays no readiness wait per request.
inline constexpr std::chrono::seconds IDLE_BUFFER_DELAY{1};
/// Room of the HTTP/1 reply buffer kept between replies; a larger one (a long reply) is given back.
inline constexpr std::size_t HTTP1_KEPT_OUTPUT_CAPACITY = 16 * 1024;
/// HTTP/2 output buffer kept between writes; a larger one (a burst of bodies) is given back.
inline constexpr std::size_t HTTP2_KEPT_OUTPUT_CAPACITY = 64 * 1024;
/// Body capacity a pooled HTTP/2 stream keeps for its next request; a larger buffer is given back.
inline constexpr std::size_t POOLED_BODY_CAPACITY = 4096;

}  // namespace morvane::http
