#include "service/hub/routes/router.hpp"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "service/hub/expected_digest.hpp"

namespace orvane::hub {
namespace {

const RouteTable& table() {
  static const RouteTable t(RouteHandlers{[](StartParams p) { return "start:" + p.path + "|" + p.arg; },
                                          [] { return std::string("stopped"); },
                                          [] { return std::string("a\n\nb\n"); }});
  return t;
}

Reply route(RequestHead head, std::optional<std::string> body = std::nullopt) {
  RouteContext context(head);
  if (body) return route_with_body(table(), context, std::move(*body));
  std::optional<Reply> reply = route_request(table(), context);
  EXPECT_TRUE(reply.has_value()) << "route asked for a body";
  return reply.value_or(Reply{});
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
  RouteContext failed(head);
  EXPECT_FALSE(route_request(table(), failed).has_value());
  failed.set_body_failure("error reading a body from connection: boom");
  Reply unread = *route_request(table(), failed);
  EXPECT_EQ(unread.status, 400);
  EXPECT_EQ(unread.body, "Request body read error: error reading a body from connection: boom");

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
    EXPECT_EQ(is_foreign_request(head), c.foreign) << hosts << " " << c.target;
    if (c.foreign) {
      Reply reply = route(head);
      EXPECT_EQ(reply.status, 403);
      EXPECT_EQ(reply.body, "Request origin not allowed");
      EXPECT_EQ(route_head(table(), head).reply->status, 403) << hosts << " " << c.target;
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
    HeadRouting routing = route_head(table(), {c.method, c.target, c.content_type, {}, false});
    EXPECT_EQ(routing.reply ? routing.reply->status : 0, c.status) << c.method << " " << c.target;
    EXPECT_EQ(routing.reads_body, c.reads_body) << c.method << " " << c.target;
    Reply whole = route({c.method, c.target, c.content_type, {}, false}, c.reads_body ? std::optional<std::string>("{}") : std::nullopt);
    if (routing.reply) {
      // The same reply as routing the whole request.
      EXPECT_EQ(routing.reply->body, whole.body) << c.method << " " << c.target;
    } else if (!c.reads_body) {
      // The route that took the head, run without a second routing pass,
      // replies as routing the whole request does.
      RequestHead head{c.method, c.target, c.content_type, {}, false};
      RouteContext context(head);
      Reply run = run_head_route(table(), routing, context);
      EXPECT_EQ(std::tie(run.status, run.content_type, run.body), std::tie(whole.status, whole.content_type, whole.body))
          << c.method << " " << c.target;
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
