#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "http/message.hpp"

namespace morvane::hub {

/// What a route handler returns: always status 200 with a plain-text body.
struct Reply {
  http::Body body;
  /// Set after the default content type, replacing every header of the same name.
  std::optional<http::Header> extra_header;
};

/// Kinds of reasons a route refuses a request, with their statuses and texts.
enum class RejectionKind {
  method_not_allowed,      // 405 "HTTP method not allowed"
  unsupported_media_type,  // 415 "The request's content-type is not supported"
  body_read_error,         // 400 "Request body read error: " + detail
  body_deserialize_error,  // 400 "Request body deserialize error: " + detail
  body_too_large,          // 413 "Request body is larger than " + limit
};

/// One reason of a rejection.
struct RejectionReason {
  RejectionKind kind;
  std::string detail;

  unsigned status() const noexcept;
  std::string body() const;
};

/// Why no route (so far) accepted a request: not_found, one reason, or a pair (newer, older).
class Rejection {
 public:
  Rejection() noexcept;
  Rejection(Rejection&&) noexcept;
  Rejection& operator=(Rejection&&) noexcept;
  ~Rejection();

  /// The neutral rejection: a segment that did not match.
  static Rejection not_found();
  static Rejection reason(RejectionKind kind, std::string detail = {});

  bool is_not_found() const noexcept;
  /// The reason that decides the reply; only for a rejection that is not not_found.
  const RejectionReason& deciding_reason() const;

 private:
  struct Pair;
  friend Rejection combine_rejections(Rejection newer, Rejection older);

  std::variant<std::monostate, RejectionReason, std::unique_ptr<Pair>> value_;
};

/// Combines the rejection of a later route (`newer`) with the one carried so far (`older`).
Rejection combine_rejections(Rejection newer, Rejection older);

/// The response for a request that no route accepted.
http::Response rejection_reply(const Rejection& rejection);

/// The response for a handler's reply.
http::Response reply_response(Reply reply);

/// The reply of the `ping` route: the expected core digest.
Reply ping_handler();

}  // namespace morvane::hub
