#include "service/hub/http/http1_connection.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/hub/routes/router.hpp"

#include "recording_routes.hpp"

namespace orvane::hub {
namespace {

using test_routes::started;
const RouteTable& table() { return test_routes::recording_table(); }

std::string status_of(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

std::string exchange(const std::string& request, bool eof = false) {
  Http1Connection connection(table());
  std::string out;
  connection.receive(request, out);
  if (eof) connection.receive_eof(out);
  return out;
}

TEST(Http1Connection, HeadFaults) {
  struct Case {
    const char* name;
    std::string request;
    const char* status;
  } cases[] = {
      {"over-buffer", "GET /ping HTTP/1.1\r\nX-Big: " + std::string(417792, 'v') + "\r\n\r\n", "431"},
      {"target-over-limit", "GET /" + std::string(65534, 'a') + " HTTP/1.1\r\n\r\n", "414"},
      {"long-line-unfinished", "GET /" + std::string(100000, 'a'), "414"},
      {"bad-transfer-encoding", "POST /stop HTTP/1.1\r\nTransfer-Encoding: bogus\r\n\r\n", "400"},
      {"garbage", "GARBAGE\r\n\r\n", "400"},
  };
  for (const auto& c : cases) for (std::size_t piece : {std::size_t{65536}, std::size_t{1} << 30}) {
    Http1Connection connection(table());
    std::string out;
    for (std::size_t at = 0; at < c.request.size() && !connection.closing(); at += piece)
      connection.receive(std::string_view(c.request).substr(at, piece), out);
    EXPECT_EQ(status_of(out).substr(9, 3), c.status) << c.name;
    EXPECT_NE(out.find("content-length: 0\r\n"), std::string::npos) << c.name;
    EXPECT_TRUE(connection.closing()) << c.name;
  }
}

TEST(Http1Connection, SplitAtEveryByteGivesTheSameReplies) {
  const std::string request =
      "POST /start HTTP/1.1\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\n{\"pat\r\n18\r\nh\":\"/bin/x\",\"arg\":\"a b\"}\r\n0\r\n\r\n"
      "GET /logs HTTP/1.1\r\n\r\n";
  const std::string whole = exchange(request);
  ASSERT_EQ(status_of(whole), "HTTP/1.1 200 OK");
  for (std::size_t split = 1; split < request.size(); ++split) {
    Http1Connection connection(table());
    std::string out;
    connection.receive(request.substr(0, split), out);
    connection.receive(request.substr(split), out);
    // Dates may differ across a second boundary; compare without them.
    auto strip = [](std::string s) {
      for (std::size_t at; (at = s.find("date: ")) != std::string::npos;) s.erase(at, s.find("\r\n", at) - at);
      return s;
    };
    ASSERT_EQ(strip(out), strip(whole)) << "split at " << split;
  }
  EXPECT_EQ(started().back(), (StartParams{"/bin/x", "a b"}));
}

TEST(Http1Connection, BodyReadFailures) {
  std::string eof = exchange("POST /start HTTP/1.1\r\nContent-Length: 10\r\n\r\n{}", true);
  EXPECT_NE(eof.find("\r\n\r\nRequest body read error: error reading a body from connection: end of file before "
                     "message length reached"),
            std::string::npos)
      << eof;
  std::string chunk = exchange("POST /start HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n");
  EXPECT_NE(chunk.find("\r\n\r\nRequest body read error: error reading a body from connection: Invalid chunk size "
                       "line: missing size digit"),
            std::string::npos)
      << chunk;
  EXPECT_EQ(status_of(chunk), "HTTP/1.1 400 Bad Request");
}

TEST(Http1Connection, ContinueOnlyWhenTheStartRouteReadsTheBody) {
  // Accepted head: the interim reply comes before the body is read.
  Http1Connection accepted(table());
  std::string out;
  accepted.receive("POST /start HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n", out);
  EXPECT_EQ(out, "HTTP/1.1 100 Continue\r\n\r\n");
  // Rejected on content type: no interim reply, the final one at once.
  std::string rejected =
      exchange("POST /start HTTP/1.1\r\nExpect: 100-continue\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\n");
  EXPECT_EQ(status_of(rejected), "HTTP/1.1 415 Unsupported Media Type");
  std::string stop = exchange("POST /stop HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n");
  EXPECT_EQ(status_of(stop), "HTTP/1.1 200 OK");
}

TEST(Http1Connection, ContinueNeverGoesToHttp10) {
  // The body is read as usual, after no interim reply.
  std::string out = exchange(
      "POST /start HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 23\r\n\r\n"
      "{\"path\":\"/p\",\"arg\":\"a\"}");
  EXPECT_EQ(status_of(out), "HTTP/1.1 200 OK") << out;
  EXPECT_EQ(started().back(), (StartParams{"/p", "a"}));
  // Rejected before its body: skipped, not waited on.
  std::string rejected = exchange(
      "POST /start HTTP/1.0\r\nExpect: 100-continue\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\n");
  EXPECT_EQ(rejected.find("100 Continue"), std::string::npos) << rejected;
  EXPECT_EQ(status_of(rejected), "HTTP/1.1 415 Unsupported Media Type");
}

TEST(Http1Connection, HeadGetsTheHeadWithoutTheBody) {
  std::string out = exchange("HEAD /ping HTTP/1.1\r\n\r\nGET /logs HTTP/1.1\r\n\r\n");
  std::size_t second = out.find("HTTP/1.1 200 OK");
  ASSERT_NE(second, std::string::npos) << out;
  std::string head = out.substr(0, second);
  EXPECT_EQ(status_of(head), "HTTP/1.1 405 Method Not Allowed");
  EXPECT_NE(head.find("content-type: text/plain; charset=utf-8\r\ncontent-length: 23\r\ndate: "), std::string::npos);
  EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;
  EXPECT_TRUE(out.ends_with("\r\n\r\nlog\n")) << out;
}

TEST(Http1Connection, EveryHostValueMustBeLocal) {
  EXPECT_EQ(status_of(exchange("GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n\r\n")),
            "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(status_of(exchange("GET /ping HTTP/1.1\r\nHost: localhost\r\nHost: 127.0.0.1:47890\r\n\r\n")),
            "HTTP/1.1 200 OK");
}

TEST(Http1Connection, UnreadBodiesAreSkippedOnKeepAlive) {
  std::string out = exchange("POST /stop HTTP/1.1\r\nContent-Length: 5\r\n\r\nhelloGET /ping HTTP/1.1\r\n\r\n");
  EXPECT_EQ(out.find("HTTP/1.1 200 OK"), 0u);
  EXPECT_NE(out.find("HTTP/1.1 200 OK", 10), std::string::npos) << out;
}

}  // namespace
}  // namespace orvane::hub
