#include "service/hub/control/reply.hpp"

#include <string>

#include "service/hub/control/routes.hpp"
#include "service/hub/expected_core_digest.hpp"

namespace morvane::hub {

namespace {

constexpr std::string_view TEXT_CONTENT_TYPE = "text/plain; charset=utf-8";

}  // namespace

struct Rejection::Pair {
  Rejection newer;
  Rejection older;
};

Rejection::Rejection() noexcept = default;
Rejection::Rejection(Rejection&&) noexcept = default;
Rejection& Rejection::operator=(Rejection&&) noexcept = default;
Rejection::~Rejection() = default;

unsigned RejectionReason::status() const noexcept {
  switch (kind) {
    case RejectionKind::method_not_allowed:
      return 405;
    case RejectionKind::unsupported_media_type:
      return 415;
    case RejectionKind::body_read_error:
      return 400;
    case RejectionKind::body_deserialize_error:
      return 400;
    case RejectionKind::body_too_large:
      return 413;
  }
  return 500;
}

std::string RejectionReason::body() const {
  switch (kind) {
    case RejectionKind::method_not_allowed:
      return "HTTP method not allowed";
    case RejectionKind::unsupported_media_type:
      return "The request's content-type is not supported";
    case RejectionKind::body_read_error:
      return "Request body read error: " + detail;
    case RejectionKind::body_deserialize_error:
      return "Request body deserialize error: " + detail;
    case RejectionKind::body_too_large:
      return "Request body is larger than " + std::to_string(START_BODY_LIMIT) + " bytes";
  }
  return {};
}

Rejection Rejection::not_found() { return Rejection{}; }

Rejection Rejection::reason(RejectionKind kind, std::string detail) {
  Rejection rejection;
  rejection.value_ = RejectionReason{kind, std::move(detail)};
  return rejection;
}

bool Rejection::is_not_found() const noexcept { return std::holds_alternative<std::monostate>(value_); }

const RejectionReason& Rejection::deciding_reason() const {
  if (const auto* single = std::get_if<RejectionReason>(&value_)) return *single;
  const auto& pair = *std::get<std::unique_ptr<Pair>>(value_);
  const RejectionReason& newer = pair.newer.deciding_reason();
  const RejectionReason& older = pair.older.deciding_reason();
  const bool newer_405 = newer.status() == 405;
  const bool older_405 = older.status() == 405;
  if (newer_405 != older_405) return newer_405 ? older : newer;
  return older.status() > newer.status() ? older : newer;
}

Rejection combine_rejections(Rejection newer, Rejection older) {
  if (newer.is_not_found()) return older;
  if (older.is_not_found()) return newer;
  Rejection combined;
  combined.value_ = std::make_unique<Rejection::Pair>(Rejection::Pair{std::move(newer), std::move(older)});
  return combined;
}

http::Response rejection_reply(const Rejection& rejection) {
  if (rejection.is_not_found()) return http::Response{404, {}, {}};
  const RejectionReason& reason = rejection.deciding_reason();
  return http::Response{reason.status(), {}, reason.body(), TEXT_CONTENT_TYPE};
}

http::Response reply_response(Reply reply) {
  http::Response response{200, {}, std::move(reply.body), TEXT_CONTENT_TYPE};
  if (reply.extra_header) {
    if (http::ascii_iequals(reply.extra_header->name, "content-type")) response.content_type = {};
    response.headers.push_back(std::move(*reply.extra_header));
  }
  return response;
}

// The digest is a constant: the reply neither copies nor allocates it.
Reply ping_handler() { return Reply{http::Body::constant(EXPECTED_CORE_DIGEST), std::nullopt}; }

}  // namespace morvane::hub
