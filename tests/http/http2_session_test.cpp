/*
 * Drives an Http2Session with raw client bytes from the test encoder and reads its replies back
 * through the test decoder. The fixture's request callback records each request's fields and
 * answers /ping and /shared inside receive. It defers every other path through keep_for_task,
 * keeping the body for /echo alone, and stores the stream pointer so a test can answer, watch or
 * release it later. send pairs each receive with collect_output, so replies queued by
 * submit_response go out on the next send, even an empty one. The tests cover pooled streams,
 * header-list bounds, protocol and flood errors, interim 100 responses, resets, and memory given
 * back while idle.
 */
#include "http/http2_session.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/free_memory.hpp"
#include "support/http2_frames.hpp"
#include "support/shared_pieces.hpp"

namespace morvane::http {
namespace {

namespace h2 = test::h2;

/// The pieces of the shared body that /shared answers: more than one DATA frame, cut across pieces.
const std::vector<std::string> SHARED_PIECES{"", "\n", "x\n", "\n", std::string(40000, 'a'), "", "\n"};

/// A session whose request callback answers /ping and /shared at once, holds the others, and keeps the body
/// of /echo only.
class Http2SessionTest : public ::testing::Test {
 protected:
  // Requests run in arrival order inside receive, so fields_seen_ and deferred_ line up with the
  // order of the stream ids sent.
  Http2SessionTest()
      : session_([this](Http2Session::Stream& stream) {
          fields_seen_.push_back(stream.request().headers);
          if (stream.request().path() == "/ping") {
            session_.answer(stream, Response{200, {{"Content-Type", "text/plain"}}, "pong"});
            return;
          }
          if (stream.request().path() == "/shared") {
            session_.answer(stream, Response{200, {}, test::shared_body(SHARED_PIECES)});
            return;
          }
          // The second argument is true only for /echo; the test at 275 shows that a stream kept
          // with false gets an empty body even when DATA arrives.
          session_.keep_for_task(stream, stream.request().path() == "/echo");
          deferred_.push_back(&stream);
        }) {}

  /// Feeds `bytes` and decodes what the session answers; false on a connection error.
  bool send(const std::string& bytes) {
    const bool healthy = session_.receive(bytes);
    std::string out;
    session_.collect_output(out);
    decoder_.feed(out);
    return healthy;
  }

  const h2::Received& received() const { return decoder_.received; }

  Http2Session session_;
  std::vector<Headers> fields_seen_;  // the request fields of each request, in order
  std::vector<Http2Session::Stream*> deferred_;
  h2::Encoder client_;
  h2::Decoder decoder_;
};

TEST_F(Http2SessionTest, RoutesThatNeverBlockAreAnsweredInsideReceive) {
  ASSERT_TRUE(send(h2::join(
      {h2::preface(), client_.request(1, "GET", "/ping", true), client_.request(3, "GET", "/ping", true)})));
  EXPECT_EQ(received().status.at(1), 200u);
  EXPECT_EQ(received().body.at(3), "pong");
  EXPECT_TRUE(received().ended.at(3));
  EXPECT_TRUE(deferred_.empty());
}

TEST_F(Http2SessionTest, EachRequestSeesItsOwnFieldsOnlyWhenItsStreamIsReused) {
  // Small and large fields, one head split over CONTINUATION frames, then fewer fields: a stream
  // reused from the pool must carry nothing of its earlier requests.
  const std::vector<h2::Fields> heads{
      {{"user-agent", "a client of thirty characters"}, {"x-a", "1"}, {"x-long", std::string(100, 'l')}},
      {{"x-b", "2"}, {"x-huge", std::string(20000, 'h')}, {"x-c", "3"}},
      {{"x-d", "4"}},
      {},
  };
  ASSERT_TRUE(send(h2::preface()));
  for (std::size_t i = 0; i < heads.size(); ++i) {
    // Client stream ids are odd and increasing, 1, 3, 5 and 7, as the session requires; the test
    // at 213 shows that going backwards ends the connection.
    const auto id = static_cast<std::int32_t>(2 * i + 1);
    ASSERT_TRUE(send(client_.request(id, "GET", "/ping", true, heads[i])));
    ASSERT_EQ(received().status.at(id), 200u);
  }
  ASSERT_EQ(fields_seen_.size(), heads.size());
  for (std::size_t i = 0; i < heads.size(); ++i) {
    ASSERT_EQ(fields_seen_[i].size(), heads[i].size()) << "request " << i;
    for (std::size_t f = 0; f < heads[i].size(); ++f) {
      EXPECT_EQ(fields_seen_[i][f].name, heads[i][f].first) << "request " << i;
      EXPECT_EQ(fields_seen_[i][f].value, heads[i][f].second) << "request " << i;
    }
  }
}

TEST_F(Http2SessionTest, SharedBodyIsSentWholeAcrossDataFramesFromItsPieces) {
  ASSERT_TRUE(send(h2::preface() + client_.request(1, "GET", "/shared", true)));
  // The pieces concatenated: "" + "\n" + "x\n" + "\n" + 40000 'a' + "" + "\n", so empty pieces add
  // nothing, yet the body still spans several DATA frames.
  const std::string expected = "\nx\n\n" + std::string(40000, 'a') + "\n";
  EXPECT_EQ(received().body.at(1), expected);
  EXPECT_TRUE(received().ended.at(1));
}

// The byte cases use 8 fields named x-f0 to x-f7, 4 bytes each. With value_size (MAX_HEAD_SIZE −
// 82) / 8, the 50 + 32 + 8 × value_size bytes stay at or under MAX_HEAD_SIZE, and one more byte
// per value adds 8, which passes it.
struct HeaderListCase {
  const char* name;
  std::size_t fields;
  std::size_t value_size;
  unsigned status;
};

class HeaderListBounds : public Http2SessionTest, public ::testing::WithParamInterface<HeaderListCase> {};

TEST_P(HeaderListBounds, TooManyFieldsOrBytesGet431OnThatStreamAndTheConnectionGoesOn) {
  const auto& c = GetParam();
  h2::Fields extra;
  for (std::size_t i = 0; i < c.fields; ++i)
    extra.emplace_back("x-f" + std::to_string(i), std::string(c.value_size, 'v'));
  ASSERT_TRUE(send(h2::preface() + client_.request(1, "GET", "/ping", true, extra)));
  EXPECT_EQ(received().status.at(1), c.status);
  // A 431 carries no body, so the decoder records no DATA for that stream, while the 200 carries
  // "pong".
  EXPECT_EQ(received().body.count(1), c.status == 431 ? 0u : 1u);  // an empty body: no DATA frame
  EXPECT_TRUE(received().ended.at(1));

  // A second request on the same connection proves that the bound reset only stream 1.
  ASSERT_TRUE(send(client_.request(3, "GET", "/ping", true)));
  EXPECT_EQ(received().status.at(3), 200u);
  EXPECT_FALSE(received().goaway);
}

// Names and values: 50 bytes of pseudo-headers, 4 bytes per name "x-fN", then the values.
INSTANTIATE_TEST_SUITE_P(
    Cases, HeaderListBounds,
    ::testing::Values(HeaderListCase{"HundredFields", 100, 1, 200},
                      HeaderListCase{"HundredAndOneFields", 101, 1, 431},
                      HeaderListCase{"BytesAtTheBound", 8, (MAX_HEAD_SIZE - 50 - 32) / 8, 200},
                      HeaderListCase{"BytesPastTheBound", 8, (MAX_HEAD_SIZE - 50 - 32) / 8 + 1, 431}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Http2SessionTest, ThousandsOfOneByteReferencesStopBeingStoredAtTheBound) {
  // One literal added to the dynamic table, then referenced by one byte each (index 62).
  std::string block =
      client_.encode({{":method", "GET"}, {":scheme", "http"}, {":path", "/echo"}, {":authority", "a"}});
  block += std::string("\x40\x01x\x01y", 5);
  // Each reference adds the same stored field again. 12000 of them pass the head bound long before
  // the block ends, so the stream gets 431 and the /echo route never defers it.
  block += std::string(12000, '\xbe');
  ASSERT_TRUE(send(h2::preface() + h2::Encoder::split(1, block, false)));
  EXPECT_EQ(received().status.at(1), 431u);
  EXPECT_TRUE(deferred_.empty());
}

TEST_F(Http2SessionTest, StreamIdsThatGoBackwardsEndTheConnectionWithProtocolError) {
  EXPECT_TRUE(send(h2::preface() + client_.request(5, "GET", "/ping", true)));
  // Stream 3 arrives after stream 5 has opened, so receive returns false and stream 3 is never
  // answered.
  EXPECT_FALSE(send(client_.request(3, "GET", "/ping", true)));
  EXPECT_TRUE(received().goaway);
  EXPECT_EQ(received().goaway_code, std::uint32_t(NGHTTP2_PROTOCOL_ERROR));
  EXPECT_EQ(received().status.count(3), 0u);
  // After the GOAWAY the session wants no further reads or writes.
  EXPECT_FALSE(session_.wants_io());
}

TEST_F(Http2SessionTest, HeadersOnAStreamThatEndedIsAConnectionErrorButTrailersAreNot) {
  // Stream 1 opens without END_STREAM. Its second header block, with END_STREAM, is trailers and
  // ends the body; stream 3 was ended by its own request.
  EXPECT_TRUE(send(h2::join({h2::preface(), client_.request(1, "POST", "/echo", false),
                             client_.request(3, "GET", "/ping", true),
                             h2::Encoder::split(1, client_.encode({{"x-trailer", "t"}}), true)})));
  ASSERT_EQ(deferred_.size(), 1u);
  EXPECT_TRUE(deferred_[0]->body_complete());
  EXPECT_FALSE(received().goaway);

  // Stream 3 has already ended, so a new head on it is a connection error with STREAM_CLOSED, not
  // a new request.
  EXPECT_FALSE(send(client_.request(3, "GET", "/ping", true)));
  EXPECT_EQ(received().goaway_code, std::uint32_t(NGHTTP2_STREAM_CLOSED));
}

struct FloodCase {
  const char* name;
  std::string (*bytes)(h2::Encoder&);
};

class Floods : public Http2SessionTest, public ::testing::WithParamInterface<FloodCase> {};

TEST_P(Floods, EndWithEnhanceYourCalm) {
  // The outcome of receive is not asserted; only the GOAWAY and its code are.
  const bool healthy = send(h2::preface() + GetParam().bytes(client_));
  // The session may stop reading at once or after its GOAWAY is sent; either way it says why.
  EXPECT_TRUE(received().goaway) << "healthy " << healthy;
  EXPECT_EQ(received().goaway_code, std::uint32_t(NGHTTP2_ENHANCE_YOUR_CALM));
  EXPECT_FALSE(session_.wants_io());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Floods,
    ::testing::Values(
        FloodCase{"Continuation",
                  [](h2::Encoder& client) {
                    // A HEADERS frame without END_HEADERS, then 200 CONTINUATION frames of 16
                    // bytes each, all on stream 1.
                    std::string out = h2::frame(h2::HEADERS, 0, 1, client.encode({{":method", "GET"}}));
                    for (int i = 0; i < 200; ++i)
                      out += h2::frame(h2::CONTINUATION, 0, 1, std::string(16, '\x90'));
                    return out;
                  }},
        FloodCase{"Settings",
                  [](h2::Encoder&) {
                    std::string out;
                    // 5000 empty SETTINGS frames, each of which asks for an acknowledgement.
                    for (int i = 0; i < 5000; ++i) out += h2::frame(h2::SETTINGS, 0, 0, "");
                    return out;
                  }},
        FloodCase{"RapidReset",
                  [](h2::Encoder& client) {
                    std::string out;
                    // 3000 streams, ids 1 to 5999, each opened with a POST and reset at once.
                    for (int id = 1; id < 2 * 3000; id += 2) {
                      out += client.request(id, "POST", "/echo", false) + h2::rst_stream(id);
                    }
                    return out;
                  }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Http2SessionTest, OnlyStreamsWhoseRouteReadsTheBodyKeepIt) {
  ASSERT_TRUE(send(h2::join({h2::preface(), client_.request(1, "POST", "/echo", false),
                             client_.request(3, "POST", "/stop", false),
                             client_.request(5, "POST", "/ping", false), h2::frame(h2::DATA, 0, 1, "abc"),
                             h2::frame(h2::DATA, 0, 3, "abc"), h2::frame(h2::DATA, 0, 5, "abc")})));
  // Only /echo and /stop reach deferred_, in that order; /ping was answered before its DATA
  // arrived.
  ASSERT_EQ(deferred_.size(), 2u);
  EXPECT_EQ(deferred_[0]->body(), "abc");
  // /stop was kept with false, so its "abc" is dropped.
  EXPECT_TRUE(deferred_[1]->body().empty());
  EXPECT_EQ(received().status.at(5), 200u);  // answered before its body ended
}

TEST_F(Http2SessionTest, InterimContinueGoesOutOnceAndOnlyToABodyThatIsAskedForAndStillToCome) {
  // The mixed case checks that the expect value is matched without regard to case.
  const h2::Fields expect{{"expect", "100-Continue"}};
  ASSERT_TRUE(send(h2::join({h2::preface(), client_.request(1, "POST", "/echo", false, expect),
                             client_.request(3, "POST", "/echo", true, expect),  // no body follows
                             client_.request(5, "POST", "/echo", false),         // not asked for
                             client_.request(7, "POST", "/echo", false,
                                             {{"expect", "100-continue"}, {"content-length", "1048577"}})})));
  ASSERT_EQ(deferred_.size(), 4u);
  // Setting a body limit comes before invite_body, which is what marks stream 7 as too large.
  for (auto* stream : deferred_) stream->limit_body(MAX_BODY_SIZE);
  EXPECT_TRUE(session_.invite_body(*deferred_[0]));
  // A second invitation on the same stream sends nothing more.
  EXPECT_FALSE(session_.invite_body(*deferred_[0]));
  // Stream 3 already ended, stream 5 did not ask, and stream 7 announced more than the limit, so
  // none gets a 100.
  EXPECT_FALSE(session_.invite_body(*deferred_[1]));
  EXPECT_FALSE(session_.invite_body(*deferred_[2]));
  EXPECT_FALSE(session_.invite_body(*deferred_[3]));
  EXPECT_TRUE(deferred_[3]->body_too_large());  // announced past the limit: answered without its body

  ASSERT_TRUE(send(h2::frame(h2::DATA, h2::END_STREAM, 1, "ab")));
  // Exactly one interim 100, on stream 1 alone, and the stream is not yet ended.
  EXPECT_EQ(received().interim, (std::map<std::int32_t, std::vector<unsigned>>{{1, {100}}}));
  EXPECT_EQ(received().ended.count(1), 0u);
  EXPECT_EQ(deferred_[0]->body(), "ab");
  // The final response follows on the same stream.
  session_.submit_response(*deferred_[0], Response{200, {}, "done"});
  // An empty send only flushes what submit_response queued.
  ASSERT_TRUE(send(""));
  EXPECT_EQ(received().status.at(1), 200u);
  EXPECT_EQ(received().body.at(1), "done");
  EXPECT_TRUE(received().ended.at(1));
}

TEST_F(Http2SessionTest, ClosingTheStreamsWakesEveryWaitingTask) {
  ASSERT_TRUE(send(h2::join({h2::preface(), client_.request(1, "POST", "/echo", false),
                             client_.request(3, "POST", "/echo", false)})));
  ASSERT_EQ(deferred_.size(), 2u);
  int woken = 0;
  // Each watcher counts its wake-up, so 2 means close_streams woke both streams exactly once.
  for (auto* stream : deferred_) stream->watch([&woken] { ++woken; });
  session_.close_streams();
  EXPECT_EQ(woken, 2);
  EXPECT_TRUE(deferred_[0]->closed());
  EXPECT_TRUE(deferred_[1]->closed());
  // Closed streams stay owned by the session until release, so each deferred pointer is handed
  // back.
  for (auto* stream : deferred_) session_.release(*stream);
}

TEST_F(Http2SessionTest, AStreamResetWhileItsTaskRunsStaysValidUntilReleased) {
  // The reset arrives in the same input as the request, after the callback has already deferred
  // the stream.
  ASSERT_TRUE(send(h2::preface() + client_.request(1, "POST", "/echo", false) + h2::rst_stream(1)));
  ASSERT_EQ(deferred_.size(), 1u);
  EXPECT_TRUE(deferred_[0]->closed());
  // The request of a reset stream stays readable until release.
  EXPECT_EQ(deferred_[0]->request().path(), "/echo");
  session_.release(*deferred_[0]);
  // The next stream reuses the pooled state, cleared.
  ASSERT_TRUE(send(client_.request(3, "POST", "/stop", false)));
  ASSERT_EQ(deferred_.size(), 2u);
  // The pooled state is cleared on reuse, so stream 3 is not closed and carries its own path.
  EXPECT_FALSE(deferred_[1]->closed());
  EXPECT_EQ(deferred_[1]->request().path(), "/stop");
}

TEST_F(Http2SessionTest, ReplyHeadsQueuedTogetherGoOutEachWithItsOwnFieldsInLowerCase) {
  // Heads are encoded from texts that the streams keep: replies queued before any is sent must not
  // share them.
  ASSERT_TRUE(
      send(h2::join({h2::preface(), client_.request(1, "GET", "/a", true),
                     client_.request(3, "HEAD", "/b", true), client_.request(5, "GET", "/c", true)})));
  ASSERT_EQ(deferred_.size(), 3u);
  // The fourth Response value comes out as content-type right after :status, before the other
  // fields.
  session_.submit_response(*deferred_[0], Response{503, {{"Retry-After", "1"}}, "x", "text/plain"});
  session_.submit_response(*deferred_[1], Response{404, {}, std::string(22, 'b')});
  session_.submit_response(*deferred_[2], Response{200, {{"X-Mixed-Case", "V"}}, std::string(333, 'c')});
  ASSERT_TRUE(send(""));
  // The date differs from run to run, so it is checked by position and length, then removed before
  // comparing.
  const auto fields_without_date = [&](std::int32_t stream) {
    h2::Fields fields = received().fields.at(stream);
    EXPECT_EQ(fields.back().first, "date");
    EXPECT_EQ(fields.back().second.size(), HTTP_DATE_LENGTH);
    fields.pop_back();
    return fields;
  };
  // Names are lowercased and content-length is appended last.
  EXPECT_EQ(fields_without_date(1), (h2::Fields{{":status", "503"},
                                                {"content-type", "text/plain"},
                                                {"retry-after", "1"},
                                                {"content-length", "1"}}));
  // The HEAD reply reports the 22 bytes it would have sent.
  EXPECT_EQ(fields_without_date(3), (h2::Fields{{":status", "404"}, {"content-length", "22"}}));
  EXPECT_EQ(fields_without_date(5),
            (h2::Fields{{":status", "200"}, {"x-mixed-case", "V"}, {"content-length", "333"}}));
  EXPECT_EQ(received().body.count(3), 0u);  // HEAD: the length of the body, and no body
  EXPECT_EQ(received().body.at(5), std::string(333, 'c'));
  for (auto* stream : deferred_) session_.release(*stream);
}

TEST_F(Http2SessionTest, AReplyWhoseStreamIsResetBeforeItGoesOutIsDroppedWithTheStream) {
  // The reply is queued, the reset closes the stream, and the pooled stream and its texts are
  // freed before anything is sent: nothing of that reply may be encoded.
  ASSERT_TRUE(session_.receive(
      h2::join({h2::preface(), client_.request(1, "GET", "/ping", true), h2::rst_stream(1)})));
  session_.release_idle_memory();
  // This send collects everything, and only stream 3's reply may appear.
  ASSERT_TRUE(send(client_.request(3, "GET", "/ping", true)));
  EXPECT_EQ(received().status.count(1), 0u);
  EXPECT_EQ(received().status.at(3), 200u);
  EXPECT_EQ(received().body.at(3), "pong");
}

TEST_F(Http2SessionTest, NghttpBytesAreCountedAndAnIdleSessionGivesBackItsFrameBufferUntilItSendsAgain) {
  ASSERT_TRUE(send(h2::join({h2::preface(), h2::frame(h2::SETTINGS, 1 /* ACK */, 0, "")})));
  // Counted after the SETTINGS exchange, which writes frames and so fills the outbound buffer.
  const std::size_t settled = session_.library_bytes();
  EXPECT_GT(settled, HTTP2_PAGED_BLOCK_SIZE) << "the outbound frame buffer is counted";
  session_.release_idle_memory();
  const std::size_t idle = session_.library_bytes();
  EXPECT_LT(idle, settled);
  // The drop is at least one paged block, since the frame buffer is given back in whole pages.
  EXPECT_GE(settled - idle, HTTP2_PAGED_BLOCK_SIZE) << "the frame buffer's whole pages";
  // The pages read as zeros after they were given back; the session writes its frames anew.
  ASSERT_TRUE(send(client_.request(1, "GET", "/ping", true)));
  EXPECT_EQ(received().body.at(1), "pong");
  // Writing the reply to the /ping request takes the frame buffer back, so the count grows again.
  EXPECT_GT(session_.library_bytes(), idle) << "counted again once the session writes";
}

/// Whether pages of zeros given back read as zeros again on this system (else they are kept).
bool system_keeps_zeros() {
  const std::size_t size = platform::page_size();
  void* pages = platform::allocate_pages(size);
  if (pages == nullptr) return false;
  // The page is freed whatever discard_zero_pages returns.
  const bool kept = platform::discard_zero_pages(pages, size);
  platform::free_pages(pages, size);
  return kept;
}

TEST_F(Http2SessionTest, AnIdleSessionGivesBackItsEmptyStreamMapButKeepsAHeaderBlockInProgress) {
  ASSERT_TRUE(send(h2::join({h2::preface(), h2::frame(h2::SETTINGS, 1 /* ACK */, 0, "")})));
  const std::size_t settled = session_.library_bytes();
  session_.release_idle_memory();
  EXPECT_GE(settled - session_.library_bytes(),
            HTTP2_PAGED_BLOCK_SIZE + (system_keeps_zeros() ? HTTP2_PAGED_ZEROED_SIZE : 0))
      << "the frame buffer, and the empty stream map where the system promises its zeros";

  // A field larger than a paged block, whose client pauses within its header block: the block that
  // holds the field so far must survive the give-back.
  const std::string large(3 * HTTP2_PAGED_BLOCK_SIZE / 2, 'v');
  const std::string block = client_.encode(
      {{":method", "GET"}, {":scheme", "http"}, {":authority", "x"}, {":path", "/held"}, {"x-large", large}});
  // The split falls inside the x-large value, so the session holds part of a field when memory is
  // given back.
  const std::size_t half = block.size() / 2;
  // END_STREAM without END_HEADERS, so the header block stays open until the CONTINUATION below.
  ASSERT_TRUE(send(h2::frame(h2::HEADERS, h2::END_STREAM, 1, block.substr(0, half))));
  session_.release_idle_memory();
  ASSERT_TRUE(send(h2::frame(h2::CONTINUATION, h2::END_HEADERS, 1, block.substr(half))));
  ASSERT_EQ(deferred_.size(), 1u);
  // /held is neither /ping nor /shared, so it is deferred and its fields can be read here.
  const std::string* field = deferred_.front()->request().find_header("x-large");
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(*field, large);
  session_.release(*deferred_.front());
}

}  // namespace
}  // namespace morvane::http
