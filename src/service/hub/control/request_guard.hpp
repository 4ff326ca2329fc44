#pragma once

#include <optional>
#include <string_view>

#include "http/message.hpp"

namespace morvane::hub {

/// Body of the refusal of a request addressed to another host.
inline constexpr std::string_view MISDIRECTED_TEXT =
    "Misdirected request: this service answers only to 127.0.0.1 and localhost";
/// Body of the refusal of a request that a web page sent.
inline constexpr std::string_view WEB_PAGE_TEXT = "Requests from web pages are refused";

/// Decides from the head alone whether a request may reach the routes: nothing when it may, else
/// the refusal to send. 421 when a host it names (Host, :authority, an absolute-form target's
/// authority) is not 127.0.0.1 or localhost on the service's port; otherwise 403 when it carries
/// Origin or a Sec-Fetch-Site other than "none".
std::optional<http::Response> guard_request(const http::Request& request);

}  // namespace morvane::hub
