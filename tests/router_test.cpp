#include "service/hub/routes/router.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/hub/expected_digest.hpp"

namespace orvane::hub {
namespace {

// Calls of the handlers that block (start, stop) and of the others (logs).
struct HandlerCalls {
  int blocking = 0, other = 0;
};
HandlerCalls calls;

std::string fake_start(StartParams p) {
  ++calls.blocking;
  return "start:" + p.path + "|" + p.arg;
}
std::string fake_stop() {
  ++calls.blocking;
  return "stopped";
}
std::string fake_logs() {
  ++calls.other;
  return "a\n\nb\n";
}

const RouteTable& table() {
  static const RouteTable t(RouteHandlers{fake_start, fake_stop, fake_logs});
  return t;
}

// Routes a request as the HTTP layer does: its head, then the route that took
// it, with `body` when the route reads one.
Reply route(RequestHead head, std::string body = {}) {
  HeadRouting routing = route_head(table(), head);
  if (routing.reply) return *routing.reply;
  return run_route(table(), routing.match, head, RouteBody::received(std::move(body)));
}

TEST(RouteRequest, MatchesMethodThenFirstSegment) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
  } cases[] = {
      {"GET", "/ping/anything", 200, nullptr},
      {"GET", "/ping?x=1", 200, nullptr},
      {"GET", "ping", 200, nullptr},  // no leading "/": the segment starts at 0
      {"GET", "http://127.0.0.1:47890/ping", 200, nullptr},
      {"GET", "/Ping", 405, "HTTP method not allowed"},
      {"GET", "//ping", 405, "HTTP method not allowed"},
      {"GET", "/p%69ng", 405, "HTTP method not allowed"},
      {"GET", "/", 405, "HTTP method not allowed"},
      {"GET", "", 405, "HTTP method not allowed"},
      {"HEAD", "/ping", 405, "HTTP method not allowed"},
      {"get", "/ping", 405, "HTTP method not allowed"},
      {"POST", "/stop/x?y", 200, "stopped"},
      {"GET", "/logs", 200, "a\n\nb\n"},
      {"GET", "/stop", 405, "HTTP method not allowed"},
      {"POST", "/logs", 405, "HTTP method not allowed"},
  };
  for (const auto& c : cases) {
    Reply reply = route({c.method, c.target, {}, {}, false});
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(reply.body, c.body ? c.body : std::string(expected_digest())) << c.method << " " << c.target;
  }
  EXPECT_EQ(route({"GET", "/logs", {}, {}, false}).content_type, kTextPlain);
  EXPECT_EQ(route({"GET", "/ping", {}, {}, false}).content_type, kTextUtf8);
}

TEST(RouteRequest, StartBodyKindsWinOverMethodMismatch) {
  Reply unsupported = route({"POST", "/start", "text/plain", {}, false});
  EXPECT_EQ(unsupported.status, 415);
  EXPECT_EQ(unsupported.body, "The request's content-type is not supported");

  Reply undecodable = route({"POST", "/start", std::nullopt, {}, false}, "");
  EXPECT_EQ(undecodable.status, 400);
  EXPECT_EQ(undecodable.body, "Request body deserialize error: EOF while parsing a value at line 1 column 0");

  RequestHead head{"POST", "/start", std::nullopt, {}, false};
  HeadRouting routing = route_head(table(), head);
  ASSERT_FALSE(routing.reply.has_value());
  const int before = calls.blocking;
  Reply unread =
      run_route(table(), routing.match, head, RouteBody::failed("error reading a body from connection: boom"));
  EXPECT_EQ(unread.status, 400);
  EXPECT_EQ(unread.body, "Request body read error: error reading a body from connection: boom");
  EXPECT_EQ(calls.blocking, before) << "the handler ran for a body that failed to read";

  Reply accepted = route({"POST", "/start/x", "application/json", {}, false}, R"({"path":"p","arg":"a"})");
  EXPECT_EQ(accepted.status, 200);
  EXPECT_EQ(accepted.body, "start:p|a");
}

TEST(RouteRequest, ForeignRequestsAreRefusedBeforeRouting) {
  struct Case {
    std::vector<std::string> hosts;  // every Host value (and :authority), in order
    bool origin;
    std::string_view target;
    bool foreign;
  } cases[] = {
      {{}, false, "/ping", false},
      {{""}, false, "/ping", false},
      {{"127.0.0.1"}, false, "/ping", false},
      {{"127.0.0.1:47890"}, false, "/ping", false},
      {{"LocalHost:1"}, false, "/ping", false},
      {{"localhost", "127.0.0.1:47890"}, false, "/ping", false},
      {{}, true, "/ping", true},
      {{"evil.example"}, false, "/ping", true},
      {{"localhost.evil.example"}, false, "/ping", true},
      {{"127.0.0.1:x"}, false, "/ping", true},
      {{"[::1]:47890"}, false, "/ping", true},
      {{"127.0.0.1", "evil.example"}, false, "/ping", true},  // a later value counts as much as the first
      {{"evil.example", "127.0.0.1"}, false, "/ping", true},
      {{"127.0.0.1"}, false, "http://evil.example/ping", true},
  };
  for (const auto& c : cases) {
    RequestHead head{"GET", c.target, std::nullopt, c.hosts, c.origin};
    std::string hosts;
    for (const auto& h : c.hosts) hosts += h + ",";
    Reply reply = route(head);
    EXPECT_EQ(reply.status, c.foreign ? 403 : 200) << hosts << " " << c.target;
    if (c.foreign) {
      EXPECT_EQ(reply.body, "Request origin not allowed") << hosts << " " << c.target;
    }
  }
}

TEST(RouteHead, DecidesWithoutRunningAHandler) {
  struct Case {
    const char* method;
    const char* target;
    std::optional<std::string_view> content_type;
    int status;  // of the reply decided at the head; 0: a route takes the head
    bool reads_body;
  } cases[] = {
      {"GET", "/ping", std::nullopt, 0, false},
      {"POST", "/stop/x", "text/plain", 0, false},
      {"GET", "/logs", std::nullopt, 0, false},
      {"POST", "/start", "application/json", 0, true},
      {"POST", "/start", std::nullopt, 0, true},
      {"POST", "/start", "text/plain", 415, false},
      {"POST", "/ping", std::nullopt, 405, false},
      {"HEAD", "/ping", std::nullopt, 405, false},
      {"GET", "/start", "text/plain", 405, false},
  };
  for (const auto& c : cases) {
    RequestHead head{c.method, c.target, c.content_type, {}, false};
    const HandlerCalls before = calls;
    HeadRouting routing = route_head(table(), head);
    EXPECT_EQ(calls.blocking + calls.other, before.blocking + before.other) << c.method << " " << c.target;
    EXPECT_EQ(routing.reply ? routing.reply->status : 0, c.status) << c.method << " " << c.target;
    if (routing.reply) continue;
    EXPECT_EQ(routing.match.reads_body(), c.reads_body) << c.method << " " << c.target;
    // A handler that blocks runs only from a route that says it blocks: the
    // HTTP layer runs nothing else off its I/O threads.
    run_route(table(), routing.match, head, RouteBody::received(R"({"path":"p","arg":""})"));
    if (calls.blocking != before.blocking) {
      EXPECT_TRUE(routing.match.blocks()) << c.method << " " << c.target;
    }
  }
}

TEST(Rejections, PreferenceAndCombination) {
  using K = RejectionKind;
  RouteRejection m(K::MethodMismatch), u(K::UnsupportedBodyType), r(K::BodyReadFailure, "r"),
      d(K::BodyDecodeFailure, "d");
  struct Case {
    RouteRejection value;
    K expected;
  } cases[] = {
      {m, K::MethodMismatch},
      {combine_rejections(u, m), K::UnsupportedBodyType},
      {combine_rejections(m, u), K::UnsupportedBodyType},
      {combine_rejections(r, u), K::UnsupportedBodyType},  // higher status wins
      {combine_rejections(u, r), K::UnsupportedBodyType},
      {combine_rejections(d, r), K::BodyDecodeFailure},  // equal: the later route's
      {combine_rejections(r, d), K::BodyReadFailure},
      {combine_rejections(m, combine_rejections(m, combine_rejections(d, m))), K::BodyDecodeFailure},
  };
  for (const auto& c : cases) EXPECT_EQ(preferred_rejection(c.value).kind, c.expected);
  EXPECT_TRUE(combine_rejections({}, {}).empty());
  EXPECT_EQ(preferred_rejection(combine_rejections({}, d)).description, "d");
  EXPECT_EQ(preferred_rejection(combine_rejections(d, {})).description, "d");
  EXPECT_EQ(rejection_status(K::MethodMismatch), 405);
  EXPECT_EQ(rejection_status(K::UnsupportedBodyType), 415);
  EXPECT_EQ(rejection_status(K::BodyReadFailure), 400);
  EXPECT_EQ(rejection_status(K::BodyDecodeFailure), 400);
}

}  // namespace
}  // namespace orvane::hub
