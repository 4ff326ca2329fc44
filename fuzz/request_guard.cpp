// The host and origin rule on request heads built from arbitrary text: a verdict is 421 or 403
// with its text, ignores the letter case of field names, and adding a foreign Host or an Origin
// never lets a refused request through.
#include "service/hub/control/request_guard.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.hpp"
#include "http/message.hpp"

namespace {

using morvane::fuzz::check;
using morvane::http::Request;

/// The head from LF-separated lines: method, target, authority, then "name:value" fields.
Request parse_head(std::string_view text) {
  Request request;
  for (std::size_t index = 0; !text.empty(); ++index) {
    const std::size_t lf = text.find('\n');
    const std::string_view line = text.substr(0, lf);
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
    if (index == 0) {
      request.method = line;
    } else if (index == 1) {
      request.target = line;
    } else if (index == 2) {
      request.authority = line;
    } else {
      const std::size_t colon = line.find(':');
      request.headers.push_back(
          {std::string(line.substr(0, colon)),
           colon == std::string_view::npos ? std::string() : std::string(line.substr(colon + 1))});
    }
  }
  return request;
}

/// 0 when the request may pass, else the refusal's status.
unsigned verdict(const Request& request) {
  const std::optional<morvane::http::Response> refusal = morvane::hub::guard_request(request);
  if (!refusal) return 0;
  check(refusal->status == 421 || refusal->status == 403, "a refusal is 421 or 403");
  check(refusal->body.text() ==
            (refusal->status == 421 ? morvane::hub::MISDIRECTED_TEXT : morvane::hub::WEB_PAGE_TEXT),
        "a refusal carries its text");
  return refusal->status;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Request request = parse_head(morvane::fuzz::as_text(data, size));
  const unsigned status = verdict(request);

  Request shouted = request;
  for (auto& header : shouted.headers) {
    for (char& c : header.name) c = (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
  }
  check(verdict(shouted) == status, "field names are compared without letter case");

  Request with_origin = request;
  with_origin.headers.push_back({"Origin", "http://127.0.0.1:47890"});
  check(verdict(with_origin) == (status == 421 ? 421 : 403), "an Origin is refused");

  Request foreign = request;
  foreign.headers.push_back({"Host", "example.com"});
  check(verdict(foreign) == 421, "a foreign Host is refused");
  return 0;
}
