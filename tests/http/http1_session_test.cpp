/*
 * Tests Http1Session as a push parser: the caller feeds bytes with receive() and pulls events with
 * next() until need_more, reading the request, body and error status from the session between
 * events. Table-driven cases check framing, limits and refusal statuses with the input whole, byte
 * by byte and in 7-byte pieces, with and without release_idle_memory() before each piece. Other
 * tests cover pipelining, keep-alive, storing or discarding bodies, encoding replies and refusals,
 * and when the unread rest of a body may be dropped so the connection can go on.
 */
#include "http/http1_session.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/case_name.hpp"

namespace morvane::http {
namespace {

using Event = Http1Session::Event;

/// Parses `input` to its end and lists the events, with each request's target.
struct Parsed {
  std::vector<Event> events;
  std::vector<std::string> targets;
  // Zero while no failed event has come; afterwards the status the session chose for its refusal.
  unsigned error_status = 0;
};

// Stops at need_more, since the session has nothing more to give without input, and at failed;
// each target is read at head_complete, while request() holds the head just parsed.
Parsed parse(Http1Session& session, std::string_view input) {
  session.receive(input);
  Parsed parsed;
  for (;;) {
    const Event event = session.next();
    if (event == Event::need_more) break;
    parsed.events.push_back(event);
    if (event == Event::head_complete) parsed.targets.push_back(session.request().target);
    if (event == Event::failed) {
      parsed.error_status = session.error_status();
      break;
    }
  }
  return parsed;
}

// A fresh session per call, so nothing carries over from an earlier input.
Parsed parse(std::string_view input) {
  Http1Session session;
  return parse(session, input);
}

/// Like parse(), with the input arriving `piece` bytes at a time; with `release`, the session gives
/// its idle memory back before each piece, as a connection does when its peer pauses.
Parsed parse_in_pieces(std::string_view input, std::size_t piece, bool release = false) {
  Http1Session session;
  Parsed parsed;
  // Feeding stops once a piece ends in failure, so later bytes of a refused request never reach
  // the session; the last piece may be shorter than `piece`, since substr clips at the end of the
  // input.
  for (std::size_t at = 0; at < input.size() && parsed.error_status == 0; at += piece) {
    if (release) session.release_idle_memory();
    const Parsed part = parse(session, input.substr(at, piece));
    parsed.events.insert(parsed.events.end(), part.events.begin(), part.events.end());
    parsed.targets.insert(parsed.targets.end(), part.targets.begin(), part.targets.end());
    // A part without failure leaves this at zero and the loop goes on; after a failure the loop
    // ends, so a nonzero status is never overwritten.
    parsed.error_status = part.error_status;
  }
  return parsed;
}

std::string headers(std::size_t count) {
  std::string text;
  // Names differ by index, e.g. headers(2) gives "x-h0: v\r\nx-h1: v\r\n".
  for (std::size_t i = 0; i < count; ++i) text += "x-h" + std::to_string(i) + ": v\r\n";
  return text;
}

struct FramingCase {
  const char* name;
  std::string request;
  unsigned status;     // 0: the request is accepted
  std::string target;  // the target a route sees, when the head is accepted; empty when refused
};

class Http1FramingTest : public ::testing::TestWithParam<FramingCase> {};

TEST_P(Http1FramingTest, StrictFramingAndLimitsWholeByteByByteAndInPieces) {
  const FramingCase& c = GetParam();
  for (const bool release : {false, true}) {
    // Three ways of feeding: the whole request at once, one byte per receive(), and 7-byte pieces
    // whose ends fall at places unaligned with the CRLFs.
    for (const std::size_t piece : {c.request.size(), std::size_t{1}, std::size_t{7}}) {
      const Parsed parsed = parse_in_pieces(c.request, piece, release);
      EXPECT_EQ(parsed.error_status, c.status) << "piece " << piece << ", release " << release;
      // A refused head is never handed on.
      ASSERT_EQ(parsed.targets.size(), c.target.empty() ? 0u : 1u) << "piece " << piece;
      if (!c.target.empty()) EXPECT_EQ(parsed.targets.front(), c.target);
      // An accepted request must reach message_complete within the same input, including the
      // chunked ones that carry their body.
      if (c.status == 0) EXPECT_EQ(parsed.events.back(), Event::message_complete);
    }
  }
}

// A POST head left open at the Transfer-Encoding value, so each case appends its own codings and
// the rest of the request.
const std::string CHUNKED = "POST / HTTP/1.1\r\nTransfer-Encoding: ";

// Expected statuses: 431 for a head over MAX_HEAD_SIZE or with more than 100 fields, 414 for a
// target longer than MAX_TARGET_SIZE bytes, 405 for a method that is a token but not known, and
// 400 for other malformed input; a case with 400 and target "/" fails in the body, after its head
// was handed on, and absolute-form targets become their path and query, "/" when the path is
// empty.
INSTANTIATE_TEST_SUITE_P(
    Cases, Http1FramingTest,
    ::testing::Values(
        // Limits of the head.
        FramingCase{"headers_100_ok", "GET / HTTP/1.1\r\n" + headers(100) + "\r\n", 0, "/"},
        FramingCase{"headers_101", "GET / HTTP/1.1\r\n" + headers(101) + "\r\n", 431},
        FramingCase{"head_too_large",
                    "GET / HTTP/1.1\r\nx-big: " + std::string(MAX_HEAD_SIZE, 'a') + "\r\n\r\n", 431},
        FramingCase{"target_at_limit", "GET /" + std::string(MAX_TARGET_SIZE - 1, 'a') + " HTTP/1.1\r\n\r\n", 0,
                    "/" + std::string(MAX_TARGET_SIZE - 1, 'a')},
        FramingCase{"target_too_long", "GET /" + std::string(MAX_TARGET_SIZE, 'a') + " HTTP/1.1\r\n\r\n", 414},
        // Malformed heads.
        FramingCase{"garbage", "\x01\x02\x03 nonsense\r\n\r\n", 400},
        FramingCase{"bad_version", "GET / HTTP/9.9\r\n\r\n", 400},
        FramingCase{"bad_header", "GET / HTTP/1.1\r\nno colon here\r\n\r\n", 400},
        FramingCase{"space_in_target", "GET /a b HTTP/1.1\r\n\r\n", 400},
        FramingCase{"space_before_colon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", 400},
        FramingCase{"space_in_name", "GET / HTTP/1.1\r\nBad Name: v\r\n\r\n", 400},
        FramingCase{"obs_fold_space", "GET / HTTP/1.1\r\nX: a\r\n b\r\n\r\n", 400},
        FramingCase{"obs_fold_tab", "GET / HTTP/1.1\r\nX: a\r\n\tb\r\nY: c\r\n\r\n", 400},
        FramingCase{"space_after_request_line", "GET / HTTP/1.1\r\n X: a\r\n\r\n", 400},
        FramingCase{"empty_name_first", "GET / HTTP/1.1\r\n: v\r\n\r\n", 400},
        FramingCase{"empty_name_after_field", "GET / HTTP/1.1\r\nHost: x\r\n: .y\r\n\r\n", 400},
        FramingCase{"colon_only", "GET / HTTP/1.1\r\nX: a\r\n:\r\n\r\n", 400},
        FramingCase{"byte_ff_in_target", "GET /\xff HTTP/1.1\r\n\r\n", 400},
        FramingCase{"del_in_target", "GET /a\x7f HTTP/1.1\r\n\r\n", 400},
        FramingCase{"coding_gzip", CHUNKED + "gzip\r\n\r\n", 400},
        FramingCase{"coding_chunked_then_gzip", CHUNKED + "chunked, gzip\r\n\r\n", 400},
        FramingCase{"coding_two_fields", CHUNKED + "chunked\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
        FramingCase{"coding_gzip_then_chunked", CHUNKED + "gzip, chunked\r\n\r\n0\r\n\r\n", 0, "/"},
        FramingCase{"bad_chunk_end", CHUNKED + "chunked\r\n\r\n5\r\nhelloXX0\r\n\r\n", 400, "/"},
        FramingCase{"absolute_form", "GET http://127.0.0.1:47890/ping HTTP/1.1\r\n\r\n", 0, "/ping"},
        FramingCase{"absolute_form_query", "GET HTTP://h?x=1 HTTP/1.1\r\n\r\n", 0, "/?x=1"},
        FramingCase{"absolute_form_bare", "GET https://h HTTP/1.1\r\n\r\n", 0, "/"},
        FramingCase{"unknown_method", "FOO /ping HTTP/1.1\r\n\r\n", 405},
        FramingCase{"lower_case_method", "get /ping HTTP/1.1\r\n\r\n", 405},
        FramingCase{"known_method_prefix", "GETS /ping HTTP/1.1\r\n\r\n", 405},
        FramingCase{"method_not_a_token", "GE(T /ping HTTP/1.1\r\n\r\n", 400},
        FramingCase{"method_then_line_end", "FOO\r\n\r\n", 400},
        FramingCase{"method_too_long",
                    std::string(MAX_HEAD_SIZE + 1, 'Q') + " / HTTP/1.1\r\n\r\n", 431},
        // Answers the stricter parser must keep.
        FramingCase{"bare_lf", "GET / HTTP/1.1\nHost: x\n\n", 400},
        FramingCase{"chunked_and_length", CHUNKED + "chunked\r\nContent-Length: 3\r\n\r\nabc", 400},
        FramingCase{"double_space", "GET  /a HTTP/1.1\r\n\r\n", 0, "/a"},
        FramingCase{"empty_value_and_chunk_extension",
                    CHUNKED + "chunked\r\nX:\r\n\r\n5;e=1\r\nhello\r\n0\r\nT: x\r\n\r\n", 0, "/"}),
    [](const auto& info) { return std::string(info.param.name); });

// The absolute-form target is cut to its path and query and the authority kept apart; the next
// request on the same session starts with an empty authority.
TEST(Http1Session, AbsoluteFormKeepsItsAuthority) {
  Http1Session session;
  session.receive("GET http://127.0.0.1:47890/ping?a HTTP/1.1\r\n\r\nGET /next HTTP/1.1\r\n\r\n");
  ASSERT_EQ(session.next(), Event::head_complete);
  EXPECT_EQ(session.request().target, "/ping?a");
  EXPECT_EQ(session.request().authority, "127.0.0.1:47890");
  ASSERT_EQ(session.next(), Event::message_complete);
  ASSERT_EQ(session.next(), Event::head_complete);
  EXPECT_EQ(session.request().authority, "");
}

// This refusal carries a 23-byte plain-text body with a content type, unlike the bodiless refusals
// checked in ErrorRepliesCarryOnlyLengthAndDate.
TEST(Http1Session, UnknownMethodGetsTheRouteTablesRefusal) {
  Http1Session session;
  session.receive("FOO /ping HTTP/1.1\r\n\r\n");
  ASSERT_EQ(session.next(), Event::failed);
  const auto bytes = session.error_response();
  EXPECT_TRUE(
      bytes.starts_with("HTTP/1.1 405 Method Not Allowed\r\ncontent-type: text/plain; charset=utf-8\r\n"
                        "content-length: 23\r\ndate: "))
      << bytes;
  EXPECT_TRUE(bytes.ends_with("\r\n\r\nHTTP method not allowed"));
}

// The two chunks give five body bytes counted by body_received() although the default mode stores
// none; the zero-size last chunk has not come, so next() wants more.
TEST(Http1Session, CountsBodyBytesWhetherStoredOrNot) {
  Http1Session session;
  session.receive("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n");
  ASSERT_EQ(session.next(), Event::head_complete);
  EXPECT_EQ(session.next(), Event::need_more);
  EXPECT_EQ(session.body_received(), 5u);
  EXPECT_EQ(session.body(), "");
}

// The 3-byte body of /b is consumed by its length, so "GET /c" right after "xyz" starts a new
// request.
TEST(Http1Session, PipelinedRequestsComeOutInOrder) {
  const auto parsed =
      parse("GET /a HTTP/1.1\r\n\r\nPOST /b HTTP/1.1\r\nContent-Length: 3\r\n\r\nxyzGET /c HTTP/1.1\r\n\r\n");
  EXPECT_EQ(parsed.targets, (std::vector<std::string>{"/a", "/b", "/c"}));
  EXPECT_EQ(parsed.error_status, 0u);
}

// The first head is small and only the second exceeds MAX_HEAD_SIZE, so the limit is checked again
// for a later head of the same session.
TEST(Http1Session, HeadSizeIsCountedForEveryRequestOfAConnection) {
  Http1Session session;
  const std::string big =
      "GET / HTTP/1.1\r\nx-big: " + std::string(MAX_HEAD_SIZE, 'a') + "\r\n\r\n";
  EXPECT_EQ(parse(session, "GET /first HTTP/1.1\r\n\r\n" + big).error_status, 431u);
}

struct KeepAliveCase {
  const char* request;
  bool keep_alive;
};

class Http1KeepAliveTest : public ::testing::TestWithParam<KeepAliveCase> {};

TEST_P(Http1KeepAliveTest, PersistenceFollowsVersionAndConnectionHeader) {
  Http1Session session;
  session.receive(GetParam().request);
  ASSERT_EQ(session.next(), Event::head_complete);
  EXPECT_EQ(session.keep_alive(), GetParam().keep_alive);
}

// HTTP/1.1 keeps the connection unless "Connection: close" is sent; HTTP/1.0 closes it unless
// "Connection: keep-alive" is sent.
INSTANTIATE_TEST_SUITE_P(
    Cases, Http1KeepAliveTest,
    ::testing::Values(KeepAliveCase{"GET / HTTP/1.1\r\n\r\n", true},
                      KeepAliveCase{"GET / HTTP/1.1\r\nConnection: close\r\n\r\n", false},
                      KeepAliveCase{"GET / HTTP/1.0\r\n\r\n", false},
                      KeepAliveCase{"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true}),
    [](const auto& info) { return test::case_name(info.param.request); });

// set_body_mode() goes after head_complete and before the next() that parses the body; the store
// mode does not carry to the second request, whose body is discarded while content_length() still
// reports 4.
TEST(Http1Session, StoresChunkedAndLengthBodiesOnlyWhenAsked) {
  Http1Session session;
  session.receive("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  ASSERT_EQ(session.next(), Event::head_complete);
  session.set_body_mode(Http1Session::BodyMode::store);
  ASSERT_EQ(session.next(), Event::message_complete);
  EXPECT_EQ(session.body(), "abcde");

  session.receive("POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\nwxyz");
  ASSERT_EQ(session.next(), Event::head_complete);
  EXPECT_EQ(session.content_length(), 4u);
  ASSERT_EQ(session.next(), Event::message_complete);  // discarded by default
  EXPECT_EQ(session.body(), "");
}

// Each receive() adds three of the six bytes; message_complete comes only once the sixth has
// arrived, and expects_continue() reports the Expect field right after the head.
TEST(Http1Session, BodyArrivingInPiecesCompletesOnce) {
  Http1Session session;
  session.receive("POST / HTTP/1.1\r\nContent-Length: 6\r\nExpect: 100-continue\r\n\r\n");
  ASSERT_EQ(session.next(), Event::head_complete);
  EXPECT_TRUE(session.expects_continue());
  session.set_body_mode(Http1Session::BodyMode::store);
  EXPECT_EQ(session.next(), Event::need_more);
  session.receive("abc");
  EXPECT_EQ(session.next(), Event::need_more);
  session.receive("def");
  EXPECT_EQ(session.next(), Event::message_complete);
  EXPECT_EQ(session.body(), "abcdef");
}

TEST(Http1Session, IdleMemoryGoesBackWithoutLosingARequestInProgress) {
  Http1Session session;
  session.release_idle_memory();  // a fresh session has nothing to give back
  session.receive("POST /a HTTP/1.1\r\nContent-Length: 6\r\nX-Long: " + std::string(100, 'v'));
  ASSERT_EQ(session.next(), Event::need_more);
  session.release_idle_memory();  // half a head: its fields so far stay
  session.receive("\r\n\r\nabc");
  ASSERT_EQ(session.next(), Event::head_complete);
  EXPECT_EQ(session.request().target, "/a");
  // Two fields, Content-Length and X-Long, whose value arrived before the release and its line end
  // after it.
  ASSERT_EQ(session.request().headers.size(), 2u);
  EXPECT_EQ(session.request().headers[1].value, std::string(100, 'v'));
  session.set_body_mode(Http1Session::BodyMode::store);
  ASSERT_EQ(session.next(), Event::need_more);
  session.release_idle_memory();  // half a body: the stored part and the request stay
  EXPECT_EQ(session.body(), "abc");
  session.receive("def");
  ASSERT_EQ(session.next(), Event::message_complete);
  EXPECT_EQ(session.body(), "abcdef");
  EXPECT_EQ(session.request().target, "/a");
  ASSERT_EQ(session.next(), Event::need_more);
  session.release_idle_memory();  // between requests: the next one starts afresh
  session.receive("GET /b HTTP/1.1\r\n\r\n");
  ASSERT_EQ(session.next(), Event::head_complete);
  EXPECT_EQ(session.request().target, "/b");
  EXPECT_TRUE(session.request().headers.empty());
  // Keep-alive is worked out again for /b, an HTTP/1.1 request with no Connection field.
  EXPECT_TRUE(session.keep_alive());
}

// encode_response() lower-cases header names, adds content-length and a date ending in GMT, adds
// no server field, and with false as its second argument adds "connection: close".
TEST(Http1Session, EncodesLowercaseHeadersLengthAndDate) {
  Http1Session session;
  session.receive("GET / HTTP/1.1\r\n\r\n");
  ASSERT_EQ(session.next(), Event::head_complete);
  const auto bytes = session.encode_response(Response{200, {{"Content-Type", "text/plain"}}, "hello"}, true);
  EXPECT_TRUE(
      bytes.starts_with("HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\ncontent-length: 5\r\ndate: "));
  EXPECT_TRUE(bytes.ends_with(" GMT\r\n\r\nhello"));
  EXPECT_EQ(bytes.find("server"), std::string::npos);
  EXPECT_NE(session.encode_response(Response{}, false).find("connection: close\r\n"), std::string::npos);
}

// For a HEAD request the length of the 23-byte body is still announced, but the bytes end at the
// blank line after the head.
TEST(Http1Session, HeadRepliesKeepTheLengthButSendNoBody) {
  Http1Session session;
  session.receive("HEAD /ping HTTP/1.1\r\n\r\n");
  ASSERT_EQ(session.next(), Event::head_complete);
  const auto bytes = session.encode_response(Response{405, {}, "HTTP method not allowed"}, true);
  EXPECT_NE(bytes.find("content-length: 23\r\n"), std::string::npos);
  EXPECT_TRUE(bytes.ends_with("\r\n\r\n"));
}

TEST(Http1Session, ErrorRepliesCarryOnlyLengthAndDate) {
  Http1Session session;
  session.receive("GET / HTTP/1.1\r\n" + headers(101) + "\r\n");
  ASSERT_EQ(session.next(), Event::failed);
  const auto bytes = session.error_response();
  EXPECT_TRUE(
      bytes.starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\ncontent-length: 0\r\ndate: "));
  // Four newlines: the status line, content-length, date and the empty line ending the head, so no
  // other field and no body.
  EXPECT_EQ(std::count(bytes.begin(), bytes.end(), '\n'), 4);
}

}  // namespace
}  // namespace morvane::http

namespace morvane::http {
namespace {

/// What the route did with the body before its reply.
enum class BodyUse { none, continue_sent, given_up };

struct BodyPolicyCase {
  const char* name;
  std::string request;
  BodyUse use;
  bool settles;     // the buffered body parses
  bool can_finish;  // the connection reads and drops the rest of the body and goes on
};

class Http1BodyPolicyTest : public ::testing::TestWithParam<BodyPolicyCase> {};

// Each case parses one head, applies the route's use of the body, then asks whether the buffered
// body parses and, only if it does, whether the connection may drain the rest and keep going.
TEST_P(Http1BodyPolicyTest, TheRestOfTheBodyIsDroppedOnlyWhenThatIsSafeAndBounded) {
  const auto& c = GetParam();
  Http1Session session;
  session.receive(c.request);
  ASSERT_EQ(session.next(), Event::head_complete);
  // note_continue_sent() and give_up_body() are called between head_complete and
  // settle_buffered_body().
  if (c.use == BodyUse::continue_sent) session.note_continue_sent();
  if (c.use == BodyUse::given_up) session.give_up_body();
  EXPECT_EQ(session.settle_buffered_body(), c.settles);
  // can_finish() is asked only when the buffered body parses; the malformed case expects false
  // from settle_buffered_body() alone.
  if (c.settles) EXPECT_EQ(session.can_finish(), c.can_finish);
}

// A Content-Length of 3 with Expect: 100-continue and no body bytes after the head.
const std::string CONTINUE_HEAD = "POST / HTTP/1.1\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n";
const std::string CHUNKED_HEAD = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";

// Draining is refused when an HTTP/1.1 Expect: 100-continue was never answered, even if the body
// came anyway, when the announced length or the bytes received exceed DISCARDED_BODY_LIMIT, and
// when the reader gave up; on HTTP/1.0 the Expect field does not stop it, and a limit reached
// exactly still allows it.
INSTANTIATE_TEST_SUITE_P(
    Cases, Http1BodyPolicyTest,
    ::testing::Values(
        BodyPolicyCase{"no_body", "GET / HTTP/1.1\r\n\r\n", BodyUse::none, true, true},
        BodyPolicyCase{"whole_body_arrived", "POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", BodyUse::none,
                       true, true},
        BodyPolicyCase{"body_still_to_come", "POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\na", BodyUse::none, true,
                       true},
        BodyPolicyCase{"continue_never_sent", CONTINUE_HEAD, BodyUse::none, true, false},
        BodyPolicyCase{"continue_never_sent_body_sent_anyway", CONTINUE_HEAD + "abc", BodyUse::none, true, false},
        BodyPolicyCase{"continue_sent", CONTINUE_HEAD, BodyUse::continue_sent, true, true},
        BodyPolicyCase{"expect_on_http10_is_ignored",
                       "POST / HTTP/1.0\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n", BodyUse::none, true,
                       true},
        BodyPolicyCase{"announced_at_the_limit",
                       "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(DISCARDED_BODY_LIMIT) + "\r\n\r\n",
                       BodyUse::none, true, true},
        BodyPolicyCase{"announced_past_the_limit",
                       "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(DISCARDED_BODY_LIMIT + 1) + "\r\n\r\n",
                       BodyUse::none, true, false},
        BodyPolicyCase{"received_at_the_limit", CHUNKED_HEAD + "100000\r\n" + std::string(DISCARDED_BODY_LIMIT, 'x'),
                       BodyUse::none, true, true},
        BodyPolicyCase{"received_past_the_limit",
                       CHUNKED_HEAD + "100001\r\n" + std::string(DISCARDED_BODY_LIMIT + 1, 'x'), BodyUse::none, true,
                       false},
        BodyPolicyCase{"given_up_by_the_reader", "POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc",
                       BodyUse::given_up, true, false},
        BodyPolicyCase{"malformed_buffered_body", CHUNKED_HEAD + "5\r\nhelloXX", BodyUse::none, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace morvane::http
