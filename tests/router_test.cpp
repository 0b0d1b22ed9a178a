#include "service/hub/routes/router.hpp"

#include <gtest/gtest.h>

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
    std::optional<std::string_view> host;
    bool origin;
    std::string_view target;
    bool foreign;
  } cases[] = {
      {std::nullopt, false, "/ping", false},
      {"", false, "/ping", false},
      {"127.0.0.1", false, "/ping", false},
      {"127.0.0.1:47890", false, "/ping", false},
      {"LocalHost:1", false, "/ping", false},
      {std::nullopt, true, "/ping", true},
      {"evil.example", false, "/ping", true},
      {"localhost.evil.example", false, "/ping", true},
      {"127.0.0.1:x", false, "/ping", true},
      {"[::1]:47890", false, "/ping", true},
      {"127.0.0.1", false, "http://evil.example/ping", true},
  };
  for (const auto& c : cases) {
    RequestHead head{"GET", c.target, std::nullopt, c.host, c.origin};
    EXPECT_EQ(is_foreign_request(head), c.foreign) << c.host.value_or("(none)") << " " << c.target;
    if (c.foreign) {
      Reply reply = route(head);
      EXPECT_EQ(reply.status, 403);
      EXPECT_EQ(reply.body, "Request origin not allowed");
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
