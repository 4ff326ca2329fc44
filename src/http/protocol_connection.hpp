#pragma once

#include <asio/awaitable.hpp>
#include <string_view>

#include "http/pressure_rule.hpp"

namespace morvane::http {

/// One accepted connection served in the protocol that the detection found; it owns the socket.
class ProtocolConnection {
 public:
  virtual ~ProtocolConnection() = default;
  /// Serves requests until either side ends the connection, or until it waits idle with no task of
  /// its own and goes on by itself; `first_bytes` are what the detection read, and stay valid until
  /// this ends.
  virtual asio::awaitable<void> run(std::string_view first_bytes) = 0;
  /// Ends the connection at once, as after a failure: the socket closes even while tasks still
  /// hold the object.
  virtual void close() = 0;
  /// Ends the connection because the pressure rule closed it for `why`.
  virtual void evict(Eviction why) = 0;
};

}  // namespace morvane::http
