#include "service/hub/control/request_guard.hpp"

#include <string>

#include "service/hub/control/control_api.hpp"
#include "service/hub/control/reply.hpp"

namespace morvane::hub {

namespace {

/// The value without the optional white space that may surround a field value.
std::string_view trim_whitespace(std::string_view value) noexcept {
  const auto first = value.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return value.substr(first, value.find_last_not_of(" \t") - first + 1);
}

/// True for "127.0.0.1" or "localhost" (any letter case), alone or with the control API's port.
bool is_local_authority(std::string_view authority) {
  static const std::string port_suffix = ":" + std::to_string(CONTROL_API_PORT);
  authority = trim_whitespace(authority);
  if (authority.ends_with(port_suffix)) authority.remove_suffix(port_suffix.size());
  return authority == "127.0.0.1" || http::ascii_iequals(authority, "localhost");
}

/// False when any host that the request names is another one; a request naming none passes.
bool names_only_local_hosts(const http::Request& request) {
  if (!request.authority.empty() && !is_local_authority(request.authority)) return false;
  for (const http::Header& header : request.headers) {
    if (http::ascii_iequals(header.name, "host") && !is_local_authority(header.value)) return false;
  }
  return true;
}

/// True when a browser says a page sent the request: any Origin, or a fetch that a person did
/// not start from the address bar.
bool comes_from_web_page(const http::Request& request) {
  for (const http::Header& header : request.headers) {
    if (http::ascii_iequals(header.name, "origin")) return true;
    if (http::ascii_iequals(header.name, "sec-fetch-site") && trim_whitespace(header.value) != "none")
      return true;
  }
  return false;
}

/// A refusal in the form of every other reply: the default text content type, the connection kept.
http::Response refusal(unsigned status, std::string_view text) {
  http::Response response = reply_response(Reply{std::string(text), std::nullopt});
  response.status = status;
  return response;
}

}  // namespace

std::optional<http::Response> guard_request(const http::Request& request) {
  // The host first: a request meant for another server is not judged by this one's rules.
  if (!names_only_local_hosts(request)) return refusal(421, MISDIRECTED_TEXT);
  if (comes_from_web_page(request)) return refusal(403, WEB_PAGE_TEXT);
  return std::nullopt;
}

}  // namespace morvane::hub
