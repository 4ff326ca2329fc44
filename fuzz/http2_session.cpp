// Http2Session after a valid client preface, on fuzzed frames fed in pieces of varying size.
// Streams are answered at different moments (at once, after their body, never), and every
// stream must be closed once the session is gone.
#include "http/http2_session.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.hpp"

namespace {

using morvane::fuzz::check;
using morvane::http::Http2Session;

void serve(std::string_view frames) {
  morvane::fuzz::Choices choices(frames);
  std::vector<std::shared_ptr<Http2Session::Stream>> streams;  // every stream ever seen
  std::vector<std::shared_ptr<Http2Session::Stream>> waiting;  // to be answered after their body
  std::string output;
  {
    Http2Session session([&](std::shared_ptr<Http2Session::Stream> stream) {
      check(stream->id > 0 && stream->id % 2 == 1, "requests come on client stream ids");
      streams.push_back(stream);
      const std::size_t when = choices.below(3);
      if (when == 0) {
        session.submit_response(
            *stream, {200, {{"Content-Type", "text/plain"}}, std::string(choices.below(40000), 'x')});
      } else if (when == 1) {
        stream->on_progress = [] {};
        waiting.push_back(std::move(stream));
      }  // otherwise the stream is never answered
    });
    bool open = session.receive(morvane::http::HTTP2_CLIENT_PREFACE);
    for (std::size_t offset = 0; open && offset < frames.size();) {
      const std::size_t size = std::min(choices.piece_size(), frames.size() - offset);
      open = session.receive(frames.substr(offset, size));
      offset += size;
      for (auto it = waiting.begin(); it != waiting.end();) {
        auto& stream = **it;
        if (stream.body_complete || stream.body_too_large || stream.closed) {
          session.submit_response(stream, {200, {}, stream.body_too_large ? std::string() : stream.body});
          it = waiting.erase(it);
        } else {
          ++it;
        }
      }
      output.clear();  // what the session sends is drained, not checked
      session.collect_output(output);
      if (!session.wants_io()) break;
    }
    for (const auto& stream : streams) {
      check(stream->body.size() <= stream->body_limit, "a stored body stays within its limit");
    }
  }
  for (const auto& stream : streams) check(stream->closed, "the session's end closes every stream");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  serve(morvane::fuzz::as_text(data, size));
  return 0;
}
