// Http2Session after a valid client preface, on fuzzed frames fed in pieces of varying size.
// Streams are answered at different moments (at once, from the request callback after holding,
// after their body, perhaps invited with an interim response, never), and every stream must be
// closed once the connection ends.
#include "http/http2_session.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.hpp"

namespace {

using morvane::fuzz::check;
using morvane::http::Http2Session;

void serve(std::string_view frames) {
  morvane::fuzz::Choices choices(frames);
  std::vector<Http2Session::Stream*> held;     // handed to the request callback, not yet released
  std::vector<Http2Session::Stream*> waiting;  // to be answered after their body
  std::string output;
  {
    Http2Session* session_ptr = nullptr;
    Http2Session session([&](Http2Session::Stream& stream) {
      check(stream.id() > 0 && stream.id() % 2 == 1, "requests come on client stream ids");
      // Some requests are answered at once, the others held and answered at different moments.
      if (choices.below(2) != 0) {
        session_ptr->answer(stream, {200, {{"Content-Type", "text/plain"}}, std::string(choices.below(40000), 'x')});
        return;
      }
      session_ptr->keep_for_task(stream, choices.below(2) == 0);
      const std::size_t when = choices.below(3);
      if (when == 0) {
        session_ptr->submit_response(stream, {200, {}, std::string(choices.below(40000), 'y')});
        session_ptr->release(stream);
        return;
      }
      held.push_back(&stream);
      if (when == 1) {
        stream.watch([] {});
        if (choices.below(2) == 0 && session_ptr->invite_body(stream))
          check(!session_ptr->invite_body(stream), "the interim response goes out once");
        waiting.push_back(&stream);
      }  // otherwise the stream is never answered
    });
    session_ptr = &session;
    bool open = session.receive(morvane::http::HTTP2_CLIENT_PREFACE);
    for (std::size_t offset = 0; open && offset < frames.size();) {
      const std::size_t size = std::min(choices.piece_size(), frames.size() - offset);
      open = session.receive(frames.substr(offset, size));
      offset += size;
      for (auto it = waiting.begin(); it != waiting.end();) {
        auto& stream = **it;
        if (stream.body_settled()) {
          session.submit_response(stream, {200, {}, stream.body_too_large() ? std::string() : stream.body()});
          std::erase(held, &stream);
          session.release(stream);
          it = waiting.erase(it);
        } else {
          ++it;
        }
      }
      output.clear();  // what the session sends is drained, not checked
      session.collect_output(output);
      if (!session.wants_io()) break;
    }
    for (const auto* stream : held) {
      check(stream->keeps_body() || stream->body().empty(), "a body nobody reads is not stored");
      check(stream->body().size() <= stream->body_limit(), "a stored body stays within its limit");
    }
    session.close_streams();
    for (auto* stream : held) {
      check(stream->closed(), "the connection's end closes every stream");
      session.release(*stream);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  serve(morvane::fuzz::as_text(data, size));
  return 0;
}
