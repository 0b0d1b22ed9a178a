/*
 * Runs requests through the router in two steps, route_head and then run_route, against one shared
 * table of fake handlers, and compares the replies with expected ones. The handlers launch
 * nothing: they return fixed or echoed text and count their calls, so a test can also tell whether
 * a handler ran. Most request cases come from a text file that is split into fields, turned into
 * request heads and sent through route(). The remaining tests stop between the two steps to
 * inspect the routing decision, or combine rejections directly without a request.
 */
#include "service/hub/routes/router.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "function_routes.hpp"
#include "service/hub/ascii.hpp"
#include "service/hub/expected_digest.hpp"
#include "service/hub/routes/start_body.hpp"

namespace orvane::hub {
namespace {

// Calls of the handlers that block (start, stop) and of the others (logs).
struct HandlerCalls {
  // Nothing resets these counts, so a test takes a value beforehand and compares against it.
  int blocking = 0, other = 0;
};
HandlerCalls calls;

std::string fake_start(StartParams p) {
  ++calls.blocking;
  // Echoes both decoded parameters, so a reply shows what reached the handler: path "p" with an
  // empty arg gives "start:p|".
  return "start:" + p.path + "|" + p.arg;
}
std::string fake_stop() {
  ++calls.blocking;
  return "stopped";
}
std::shared_ptr<const std::string> fake_logs() {
  ++calls.other;
  // The blank line inside the text shows whether the log body passes through unaltered.
  return std::make_shared<const std::string>("a\n\nb\n");
}

const RouteTable& table() {
  // Built on the first call and before the table, so the handlers are also destroyed after it.
  static test::FunctionRoutes handlers(fake_start, fake_stop, fake_logs);
  static const RouteTable t(handlers);
  return t;
}

// Routes a request as the HTTP layer does: its head, then the route that took
// it, with `body` when the route reads one.
Reply route(RequestHead head, std::string body = {}) {
  HeadRouting routing = route_head(table(), head);
  // A reply decided at the head ends the request here; the body is dropped and no route runs.
  if (routing.reply) return *routing.reply;
  return run_route(table(), routing.match, head, RouteBody::received(std::move(body)));
}

// One request of the route case file (tests/cases/routes.txt, whose head says
// what each field holds) and the reply it gets.
struct RouteCase {
  int line = 0;
  std::string method, target;
  std::vector<std::pair<std::string, std::string>> headers;  // name, value
  std::string body;
  int status = 0;
  std::string content_type, reply;
};

// Strips spaces only, so tabs and line feeds stay. For "  a b " begin is 2 and the last non-space
// is at 4, so 4 + 1 - 2 = 3 characters remain.
std::string trimmed(std::string_view text) {
  std::size_t begin = text.find_first_not_of(' ');
  if (begin == std::string_view::npos) return {};
  return std::string(text.substr(begin, text.find_last_not_of(' ') + 1 - begin));
}

// A case line's fields: split at every "|" not escaped, unescaped, trimmed of
// spaces.
std::vector<std::string> split_fields(std::string_view line) {
  // Starts with one empty field, so n separators always give n + 1 fields, empty ones included.
  std::vector<std::string> fields(1);
  for (std::size_t at = 0; at < line.size(); ++at) {
    // The character after a backslash is taken literally, except that "n" becomes a line feed. A
    // lone backslash at the end of the line has nothing to escape and is kept.
    if (line[at] == '\\' && at + 1 < line.size()) {
      char escaped = line[++at];
      fields.back() += escaped == 'n' ? '\n' : escaped;
    } else if (line[at] == '|') {
      fields.emplace_back();
    } else {
      fields.back() += line[at];
    }
  }
  // Trimming comes after unescaping, so a space at a field's edge is lost even when escaped, while
  // an escaped line feed there survives.
  for (std::string& field : fields) field = trimmed(field);
  return fields;
}

std::vector<RouteCase> read_route_cases() {
  std::ifstream in(ORVANE_ROUTE_CASES);
  // An ASSERT cannot be used in a function that returns a value. With an unreadable file the loop
  // adds nothing, and the caller's check for an empty list ends the test.
  EXPECT_TRUE(in.good()) << "cannot read " << ORVANE_ROUTE_CASES;
  std::vector<RouteCase> cases;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    // The emptiness check comes first, which makes line[0] valid. A "#" marks a comment only in
    // the first column.
    if (trimmed(line).empty() || line[0] == '#') continue;
    std::vector<std::string> f = split_fields(line);
    if (f.size() != 7) {
      ADD_FAILURE() << "line " << number << ": " << f.size() << " fields, not 7";
      continue;
    }
    // Headers stay empty here and are filled from f[2] below. std::stoi throws when the status
    // field does not start with a number.
    RouteCase c{number, f[0], f[1], {}, f[3], std::stoi(f[4]), f[5], f[6]};
    // One header per line feed. For "A: 1\nB: 2" (9 characters) end is 4, then 9, and at becomes
    // 10, which stops the loop. A trailing line feed would add a header with an empty name.
    for (std::size_t at = 0; !f[2].empty() && at <= f[2].size();) {
      std::size_t end = std::min(f[2].find('\n', at), f[2].size());
      std::string_view field = std::string_view(f[2]).substr(at, end - at);
      std::size_t colon = field.find(':');
      c.headers.emplace_back(trimmed(field.substr(0, colon)),
                             colon == std::string_view::npos ? "" : trimmed(field.substr(colon + 1)));
      at = end + 1;
    }
    cases.push_back(std::move(c));
  }
  return cases;
}

TEST(RouteCases, EachRequestGetsItsReply) {
  std::vector<RouteCase> cases = read_route_cases();
  ASSERT_FALSE(cases.empty());
  for (const RouteCase& c : cases) {
    // The head as the HTTP layer hands it over.
    std::optional<std::string_view> content_type;
    std::vector<std::string> hosts;
    bool has_origin = false;
    for (const auto& [name, value] : c.headers) {
      if (equals_ignoring_ascii_case(name, "Content-Type")) {
        // The first Content-Type wins, whereas every Host is collected and Origin counts by
        // presence alone. The view points into c.headers, which outlives the request.
        if (!content_type) content_type = value;
      } else if (equals_ignoring_ascii_case(name, "Host")) {
        hosts.push_back(value);
      } else if (equals_ignoring_ascii_case(name, "Origin")) {
        has_origin = true;
      }
    }
    Reply reply = route({c.method, c.target, content_type, hosts, has_origin}, c.body);

    // What this file's handlers answer.
    std::string expected = c.reply;
    // Markers starting with "@" stand for bodies computed here; any other reply field is compared
    // literally.
    if (c.reply == "@ping") {
      expected = expected_digest();
    } else if (c.reply == "@stop") {
      expected = "stopped";
    } else if (c.reply == "@logs") {
      expected = "a\n\nb\n";
    } else if (c.reply == "@start") {
      // Decoding the case's body again gives the text fake_start should echo. A body that fails to
      // decode ends the whole test, since the dereferences below need a value.
      auto params = decode_start_params(c.body);
      ASSERT_TRUE(params.has_value()) << "line " << c.line << ": the body of an accepted start does not decode";
      expected = "start:" + params->path + "|" + params->arg;
    }
    const std::string where = "line " + std::to_string(c.line) + ": " + c.method + " " + c.target;
    EXPECT_EQ(reply.status, c.status) << where;
    EXPECT_EQ(reply.content_type, c.content_type) << where;
    EXPECT_EQ(reply.body_bytes(), expected) << where;
  }
}

TEST(RunRoute, AStartBodyThatFailedToReadIsRefusedWithoutTheHandler) {
  RequestHead head{"POST", "/start", std::nullopt, {}, false};
  HeadRouting routing = route_head(table(), head);
  ASSERT_FALSE(routing.reply.has_value());
  // Taken after the head is routed, so the final comparison covers run_route alone.
  const int before = calls.blocking;
  Reply unread =
      run_route(table(), routing.match, head, RouteBody::failed("error reading a body from connection: boom"));
  EXPECT_EQ(unread.status, 400);
  EXPECT_EQ(unread.body, "Request body read error: error reading a body from connection: boom");
  EXPECT_EQ(calls.blocking, before);
}

TEST(RouteHead, DecidesWithoutRunningAHandler) {
  struct Case {
    const char* method;
    const char* target;
    std::optional<std::string_view> content_type;
    int status;  // of the reply decided at the head; 0: a route takes the head
    bool reads_body;
    Lane lane;  // where the route that takes the head runs
  } cases[] = {
      {"GET", "/ping", std::nullopt, 0, false, Lane::Inline},
      {"POST", "/stop/x", "text/plain", 0, false, Lane::Control},
      {"GET", "/logs", std::nullopt, 0, false, Lane::Inline},
      {"POST", "/start", "application/json", 0, true, Lane::Start},
      {"POST", "/start", std::nullopt, 0, true, Lane::Start},
      {"POST", "/start", "text/plain", 415, false, Lane::Inline},
      {"POST", "/ping", std::nullopt, 405, false, Lane::Inline},
      {"HEAD", "/ping", std::nullopt, 405, false, Lane::Inline},
      {"GET", "/start", "text/plain", 405, false, Lane::Inline},
  };
  for (const auto& c : cases) {
    RequestHead head{c.method, c.target, c.content_type, {}, false};
    const HandlerCalls before = calls;
    HeadRouting routing = route_head(table(), head);
    EXPECT_EQ(calls.blocking + calls.other, before.blocking + before.other) << c.method << " " << c.target;
    // 0 stands for "no reply yet", matching the table's convention.
    EXPECT_EQ(routing.reply ? routing.reply->status : 0, c.status) << c.method << " " << c.target;
    // The match is examined only when a route took the head, so reads_body and lane are not
    // checked in rows with a status.
    if (routing.reply) continue;
    EXPECT_EQ(routing.match.reads_body(), c.reads_body) << c.method << " " << c.target;
    EXPECT_EQ(routing.match.lane(), c.lane) << c.method << " " << c.target;
    // A handler that blocks runs only from a route off the inline lane: the
    // HTTP layer runs nothing else off its I/O threads.
    run_route(table(), routing.match, head, RouteBody::received(R"({"path":"p","arg":""})"));
    // Checks one direction only: a route off the inline lane need not block. /logs raises the
    // other count, so it may stay inline.
    if (calls.blocking != before.blocking) {
      EXPECT_NE(routing.match.lane(), Lane::Inline) << c.method << " " << c.target;
    }
  }
}

TEST(Rejections, PreferenceAndCombination) {
  using K = RejectionKind;
  // The expected preference is not purely numeric: 415 beats 400, yet 405 gives way to both.
  RouteRejection m(K::MethodMismatch), u(K::UnsupportedBodyType), r(K::BodyReadFailure, "r"),
      d(K::BodyDecodeFailure, "d");
  const char* const unsupported = "The request's content-type is not supported";
  struct Case {
    RouteRejection value;
    int status;  // of the reply
    std::string_view body;
  } cases[] = {
      {m, 405, "HTTP method not allowed"},
      {combine_rejections(u, m), 415, unsupported},
      {combine_rejections(m, u), 415, unsupported},
      {combine_rejections(r, u), 415, unsupported},  // higher status wins
      {combine_rejections(u, r), 415, unsupported},
      {combine_rejections(d, r), 400, "Request body deserialize error: d"},  // equal: the later route's
      {combine_rejections(r, d), 400, "Request body read error: r"},
      {combine_rejections(m, combine_rejections(m, combine_rejections(d, m))), 400,
       "Request body deserialize error: d"},
  };
  for (const auto& c : cases) {
    Reply reply = rejection_reply(c.value);
    EXPECT_EQ(reply.status, c.status) << c.body;
    EXPECT_EQ(reply.content_type, kTextUtf8) << c.body;
    EXPECT_EQ(reply.body, c.body);
  }
  // An empty rejection is neutral: two of them stay empty, and a real one survives on either side.
  EXPECT_TRUE(combine_rejections({}, {}).empty());
  EXPECT_EQ(preferred_rejection(combine_rejections({}, d)).description, "d");
  EXPECT_EQ(preferred_rejection(combine_rejections(d, {})).description, "d");
}

}  // namespace
}  // namespace orvane::hub
