#pragma once

#include <string>

#include "http/message.hpp"

namespace morvane::test {

/// The header fields of `response` in the order the transports send them: its content type, then
/// its headers.
inline http::Headers response_fields(const http::Response& response) {
  http::Headers fields;
  if (!response.content_type.empty()) fields.push_back({"content-type", std::string(response.content_type)});
  fields.insert(fields.end(), response.headers.begin(), response.headers.end());
  return fields;
}

}  // namespace morvane::test
