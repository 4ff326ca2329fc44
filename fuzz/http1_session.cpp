// Http1Session driven the way a connection drives it, once with the whole input in one piece and
// once in pieces of varying size: both runs must see the same requests, bodies and outcome.
#include "http/http1_session.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.hpp"

namespace {

using morvane::fuzz::check;
using morvane::http::Http1Session;

/// Feeds the input to a session: all at once, or in pieces through both ways of receiving, the
/// session giving its idle memory back before some of them as a connection whose peer pauses.
class Feeder {
 public:
  Feeder(std::string_view input, bool in_pieces) : input_(input), in_pieces_(in_pieces), choices_(input) {}

  /// Hands the session its next piece; false at the end of the input.
  bool feed(Http1Session& session) {
    if (offset_ == input_.size()) return false;
    const std::size_t size =
        in_pieces_ ? std::min(choices_.piece_size(), input_.size() - offset_) : input_.size();
    const std::string_view piece = input_.substr(offset_, size);
    offset_ += size;
    if (in_pieces_ && choices_.below(4) == 0) session.release_idle_memory();
    if (!in_pieces_ || choices_.below(2) == 0) {
      session.receive(piece);
    } else {
      auto room = session.prepare(size + choices_.below(morvane::http::READ_BUFFER_SIZE));
      check(room.size() >= size, "prepare offers the room asked for");
      std::memcpy(room.data(), piece.data(), size);
      session.commit(size);
    }
    return true;
  }

 private:
  std::string_view input_;
  bool in_pieces_;
  morvane::fuzz::Choices choices_;
  std::size_t offset_ = 0;
};

/// What one run saw, in order.
std::string serve(std::string_view input, bool in_pieces) {
  Http1Session session;
  Feeder feeder(input, in_pieces);
  std::string trace;
  // Every event but need_more consumes input or ends the run, so this bounds a stuck parser.
  std::size_t events_left = 4 * input.size() + 16;
  const auto next = [&] {
    check(events_left-- > 0, "the session makes progress");
    return session.next();
  };
  for (;;) {
    Http1Session::Event event = next();
    if (event == Http1Session::Event::need_more) {
      if (!feeder.feed(session)) return trace + "end\n";
      continue;
    }
    if (event == Http1Session::Event::message_complete) continue;
    if (event == Http1Session::Event::failed) {
      check(session.error_status() >= 400 && session.error_status() < 500, "a failure is a 4xx");
      check(!session.error_response().empty(), "a failure has a reply");
      return trace + "failed\n";
    }
    const auto& request = session.request();
    check(request.target.size() <= morvane::http::MAX_TARGET_SIZE, "the target is bounded");
    check(request.headers.size() <= morvane::http::MAX_HEADER_FIELDS, "the header count is bounded");
    trace += request.method + ' ' + request.authority + ' ' + request.target + '\n';
    for (const auto& header : request.headers) trace += header.name + ": " + header.value + '\n';
    // Bodies are stored for POST (as for start) and skipped otherwise, as a route would.
    const bool store = request.method == "POST";
    if (store) session.set_body_mode(Http1Session::BodyMode::store);
    while (!session.body_complete()) {
      event = next();
      if (event == Http1Session::Event::failed) return trace + "failed in body\n";
      if (event == Http1Session::Event::need_more && !feeder.feed(session)) return trace + "end in body\n";
    }
    if (const auto length = session.content_length()) {
      check(session.body_received() == *length, "a complete body has its announced length");
    }
    if (store) {
      check(session.body().size() == session.body_received(), "a stored body holds every body byte");
      trace += "body " + session.body() + '\n';
    }
    const bool keep_alive = session.keep_alive();
    check(!session.encode_response({200, {{"Content-Type", "text/plain"}}, "ok"}, keep_alive).empty(),
          "a response has bytes");
    if (!keep_alive) return trace + "close\n";
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = morvane::fuzz::as_text(data, size);
  check(serve(input, false) == serve(input, true), "the outcome does not depend on how the input is split");
  return 0;
}
