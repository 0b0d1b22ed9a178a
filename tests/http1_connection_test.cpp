#include "service/hub/http/http1_connection.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "service/hub/routes/router.hpp"

#include "recording_routes.hpp"

namespace orvane::hub {
namespace {

using test_routes::started;
const RouteTable& table() { return test_routes::recording_table(); }

std::string status_of(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

using test_routes::HandedRequests;

// Feeds a request whole (and the end of the input if asked), routing each
// request handed off on the way.
std::string exchange(const std::string& request, bool eof = false) {
  HandedRequests pool;
  Http1Connection connection(table());
  std::string out;
  connection.receive(request, out);
  pool.complete_all(connection, out);
  if (eof) connection.receive_eof(out);
  pool.complete_all(connection, out);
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
    for (std::size_t at = 0; at < c.request.size() && connection.want_read(); at += piece)
      connection.receive(std::string_view(c.request).substr(at, piece), out);
    EXPECT_EQ(status_of(out).substr(9, 3), c.status) << c.name;
    EXPECT_NE(out.find("content-length: 0\r\n"), std::string::npos) << c.name;
    EXPECT_FALSE(connection.want_read()) << c.name;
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
    HandedRequests pool;
    Http1Connection connection(table());
    std::string out;
    connection.receive(request.substr(0, split), out);
    pool.complete_all(connection, out);
    connection.receive(request.substr(split), out);
    pool.complete_all(connection, out);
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

// Chunked framing that never ends, or ends past its limits, ends the
// connection: a start gets its body read failure, a ping (whose body nobody
// reads) its own reply and then the close. Fed in pieces while the engine
// reads, the bytes it keeps stay under the framing limits.
TEST(Http1Connection, ChunkedFramingLimits) {
  const std::string start = "POST /start HTTP/1.1\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string ping = "GET /ping HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string document = R"({"path":"/p","arg":"a"})";
  const std::string one_chunk = "17\r\n" + document + "\r\n";
  const std::string bad_line = "Invalid chunk size line: missing size digit", too_long = "header limit exceeded";
  const std::string endless(1 << 20, 'a');
  std::string many_trailers;
  for (int i = 0; i < 100; ++i) many_trailers += "t" + std::to_string(i) + ": v\r\n";
  struct Case {
    const char* name;
    std::string request;
    const char* failure;  // the body read failure's cause, or null when the start is accepted
  } cases[] = {
      {"endless size line", start + "1;" + endless, bad_line.c_str()},
      {"endless size line after a chunk", start + "1\r\n{\r\n1;" + endless, bad_line.c_str()},
      {"size line over the limit", start + "17;x=" + std::string(kHttp1ChunkLineLimit, 'e') + "\r\n" + document, bad_line.c_str()},
      {"leading zeros over the line limit", start + std::string(kHttp1ChunkLineLimit, '0') + "17\r\n" + document, bad_line.c_str()},
      {"extension over its limit", start + "17;" + std::string(kHttp1ChunkExtensionLimit, 'e') + "\r\n" + document, bad_line.c_str()},
      {"extension at its limit", start + "17;" + std::string(kHttp1ChunkExtensionLimit - 1, 'e') + "\r\n" + document + "\r\n0\r\n\r\n", nullptr},
      {"endless trailer", start + one_chunk + "0\r\nx-t: " + endless, too_long.c_str()},
      {"trailer over the limit", start + one_chunk + "0\r\nx-t: " + std::string(kHttp1TrailerLimit, 'v') + "\r\n\r\n", too_long.c_str()},
      {"trailer within the limit", start + one_chunk + "0\r\nx-t: " + std::string(kHttp1TrailerLimit - 16, 'v') + "\r\n\r\n", nullptr},
      {"trailer fields past the field limit", start + one_chunk + "0\r\n" + many_trailers + "\r\n", too_long.c_str()},
      {"discarded body, endless size line", ping + "1;" + endless, nullptr},
      {"discarded body, endless trailer", ping + "0\r\nx-t: " + endless, nullptr},
  };
  const std::size_t bound = kHttp1ChunkLineLimit + kHttp1TrailerLimit + 2;
  for (const auto& c : cases) for (std::size_t piece : {std::size_t{1000}, std::size_t{65536}, std::size_t{1} << 30}) {
    std::string what = std::string(c.name) + ", pieces of " + std::to_string(piece);
    HandedRequests pool;
    Http1Connection connection(table());
    std::string out;
    std::size_t at = 0, most = 0;
    for (; at < c.request.size() && connection.want_read(); at += piece) {
      std::string_view bytes = std::string_view(c.request).substr(at, piece);
      connection.receive(bytes, out);
      pool.complete_all(connection, out);
      most = std::max(most, connection.buffered_input_for_testing());
    }
    if (c.request.size() > piece) {
      EXPECT_LE(most, bound + piece) << what;
    }
    bool discarded = c.request.starts_with("GET");
    if (discarded) {
      EXPECT_EQ(status_of(out), "HTTP/1.1 200 OK") << what;
      EXPECT_FALSE(connection.want_read()) << what;
    } else if (c.failure) {
      EXPECT_EQ(status_of(out), "HTTP/1.1 400 Bad Request") << what;
      EXPECT_NE(out.find(std::string("error reading a body from connection: ") + c.failure), std::string::npos)
          << what << ": " << out.substr(0, 300);
      EXPECT_FALSE(connection.want_read()) << what;
    } else {
      EXPECT_TRUE(out.ends_with("\r\n\r\nstarted")) << what << ": " << out.substr(0, 300);
      EXPECT_TRUE(connection.want_read()) << what;
    }
  }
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


std::string without_dates(std::string s) {
  for (std::size_t at; (at = s.find("date: ")) != std::string::npos;) s.erase(at, s.find("\r\n", at) - at);
  return s;
}

TEST(Http1ConnectionHandOff, PipelinedRequestsWaitForTheHandedOffOne) {
  HandedRequests pool;
  Http1Connection connection(table());
  std::string out;
  connection.receive("POST /stop HTTP/1.1\r\nContent-Length: 0\r\n\r\nGET /ping HTTP/1.1\r\n\r\nGET /logs HTTP/1.1\r\n\r\n",
                     out);
  // The stop is handed off at its head; the pings behind it are not answered
  // before it, and input that arrives meanwhile is only kept.
  EXPECT_EQ(connection.requests_in_flight(), 1u);
  EXPECT_EQ(out, "");
  pool.take(connection);
  ASSERT_EQ(pool.queue.size(), 1u);
  EXPECT_EQ(pool.queue.front()->head.method, "POST");
  EXPECT_EQ(pool.queue.front()->lane(), Lane::Control);
  connection.receive("GET /ping HTTP/1.1\r\n\r\n", out);
  EXPECT_EQ(out, "");

  pool.complete_all(connection, out);
  EXPECT_EQ(connection.requests_in_flight(), 0u);
  std::vector<std::size_t> at;
  for (std::size_t p = 0; (p = out.find("HTTP/1.1 200 OK", p)) != std::string::npos; ++p) at.push_back(p);
  ASSERT_EQ(at.size(), 4u) << out;
  EXPECT_NE(out.find("content-length: 0\r\n"), std::string::npos);
  EXPECT_LT(out.find("content-length: 0\r\n"), at[1]);          // the stop's empty reply first,
  EXPECT_LT(at[1], out.find("log\n"));                           // then ping, logs, ping in order
  EXPECT_LT(out.find("log\n"), at[3]);
}

TEST(Http1ConnectionHandOff, RepliesAlikeHoweverTheInputIsSplit) {
  // Starts handed off with their body, a 100 Continue once the head is
  // routed, a start rejected at its head, a stop handed off at its head whose
  // body is skipped, and requests behind each of them; fed whole and split at
  // every byte.
  const std::string request =
      "POST /start HTTP/1.1\r\nContent-Type: application/json\r\nExpect: 100-continue\r\nContent-Length: 27\r\n\r\n"
      "{\"path\":\"/bin/h\",\"arg\":\"1\"}"
      "GET /ping HTTP/1.1\r\n\r\n"
      "POST /start HTTP/1.1\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\n{}"
      "POST /stop HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello"
      "POST /start HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n{\"pat\r\n18\r\nh\":\"/bin/y\",\"arg\":\"a b\"}\r\n0\r\n\r\n"
      "GET /logs HTTP/1.1\r\n\r\n";
  const std::string whole_replies = without_dates(exchange(request));
  ASSERT_NE(whole_replies.find("100 Continue"), std::string::npos);
  for (std::size_t split = 1; split < request.size(); ++split) {
    HandedRequests pool;
    Http1Connection connection(table());
    std::string out;
    connection.receive(request.substr(0, split), out);
    pool.complete_all(connection, out);
    connection.receive(request.substr(split), out);
    pool.complete_all(connection, out);
    ASSERT_EQ(without_dates(out), whole_replies) << "split at " << split;
    ASSERT_EQ(connection.requests_in_flight(), 0u);
    // Only the routes that block are handed off, once each: the accepted
    // starts with their body, the stop at its head. The rejected start's 415
    // is decided at its head, where nothing blocks.
    ASSERT_EQ(pool.taken, 3u);
  }
  EXPECT_EQ(started().back(), (StartParams{"/bin/y", "a b"}));
}

TEST(Http1ConnectionHandOff, TheEndOfInputWhileSuspendedWaitsForTheReply) {
  HandedRequests pool;
  Http1Connection connection(table());
  std::string out;
  connection.receive("POST /stop HTTP/1.1\r\n\r\nPOST /start HTTP/1.1\r\nContent-Length: 10\r\n\r\n{}", out);
  connection.receive_eof(out);
  EXPECT_EQ(out, "");
  pool.complete_all(connection, out);
  // The stop's reply, then the start's short body read as a body read failure.
  EXPECT_EQ(out.find("HTTP/1.1 200 OK"), 0u);
  EXPECT_NE(out.find("end of file before message length reached"), std::string::npos) << out;
  EXPECT_FALSE(connection.want_read());
}

// What the engine tells the session as one connection goes through its
// states: the activity, whether progress rose, and the output it holds.
TEST(Http1ConnectionContract, ActivityProgressAndOutputHeld) {
  static const RouteTable large_logs(RouteHandlers{[](StartParams) { return std::string("started"); },
                                                   [] { return std::string(); },
                                                   [] { return std::make_shared<const std::string>(300000, 'l'); }});
  constexpr std::size_t kSome = ~std::size_t{0};
  struct Step {
    const char* name;
    std::string bytes;  // received, then the requests handed off are completed
    bool peer_reads;    // the output so far is sent, and produce() asked
    Activity activity;
    bool progresses;
    std::size_t held;  // output_held(), kSome for more than none
  } steps[] = {
      {"nothing yet", "", false, Activity::Idle, false, 0},
      {"a head arriving", "GET /pi", false, Activity::Head, false, 0},
      {"the head in: answered at once", "ng HTTP/1.1\r\n\r\n", false, Activity::Idle, true, 0},
      {"a body arriving", "POST /start HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 23\r\n\r\n{",
       false, Activity::Body, true, 0},
      {"the body in: handed off", R"("path":"/p","arg":"a"})", false, Activity::Busy, true, 0},
      {"its reply", "", false, Activity::Idle, true, 0},
      {"a reply past the output bound", "GET /logs HTTP/1.1\r\n\r\n", false, Activity::Sending, true, kSome},
      {"the peer reads it", "", true, Activity::Idle, true, 0},
  };
  Http1Connection connection(large_logs);
  std::string out;
  std::deque<std::unique_ptr<PendingRequest>> handed;
  std::uint64_t progress = connection.progress();
  for (const Step& step : steps) {
    if (step.peer_reads) {
      out.clear();
      connection.produce(out);
    }
    // Requests handed off by the step before are completed now, one step later.
    if (step.bytes.empty() && !handed.empty()) {
      auto request = std::move(handed.front());
      handed.pop_front();
      connection.complete(request->id, request->route(large_logs), out);
    }
    if (!step.bytes.empty()) connection.receive(step.bytes, out);
    for (auto& request : connection.take_requests()) handed.push_back(std::move(request));
    EXPECT_EQ(connection.activity(), step.activity) << step.name;
    EXPECT_EQ(connection.progress() > progress, step.progresses) << step.name;
    if (step.held == kSome) {
      EXPECT_EQ(connection.output_held(), 300000 - (out.size() - out.find("\r\n\r\nl") - 4)) << step.name;
    } else {
      EXPECT_EQ(connection.output_held(), step.held) << step.name;
    }
    progress = connection.progress();
  }
}

// A start document of exactly `size` bytes, padded in its argument.
std::string start_document(std::size_t size) {
  const std::string head = R"({"path":"/p","arg":")", end = R"("})";
  return head + std::string(size - head.size() - end.size(), 'a') + end;
}

std::string chunked(std::string_view body, std::size_t piece) {
  std::string out;
  for (std::size_t at = 0; at < body.size(); at += piece) {
    std::string_view part = body.substr(at, piece);
    char size[16];
    out.append(size, static_cast<std::size_t>(std::snprintf(size, sizeof size, "%zx\r\n", part.size())));
    out.append(part);
    out += "\r\n";
  }
  return out + "0\r\n\r\n";
}

TEST(Http1Connection, StartBodyLimit) {
  const std::string refused =
      "\r\n\r\nRequest body read error: error reading a body from connection: body limit exceeded";
  const std::string at_limit = start_document(kStartBodyLimit), over = start_document(kStartBodyLimit + 1);
  const std::string length_head = "POST /start HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: ";
  const std::string chunked_head = "POST /start HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string head, body;  // the body is fed after the head's reply, if any
    bool accepted;
  } cases[] = {
      {"length at the limit", length_head + "65536\r\n\r\n", at_limit, true},
      {"length a byte over", length_head + "65537\r\n\r\n", over, false},
      {"chunks up to the limit", chunked_head, chunked(at_limit, 4096), true},
      {"chunks a byte over", chunked_head, chunked(over, 4096), false},
      {"one chunk over, its bytes not sent", chunked_head + "10001\r\n", "", false},
  };
  for (const auto& c : cases) {
    started().clear();
    HandedRequests pool;
    Http1Connection connection(table());
    std::string out;
    auto feed = [&](std::string_view bytes) {
      connection.receive(bytes, out);
      pool.complete_all(connection, out);
    };
    feed(c.head);
    feed(c.body);
    std::string what = c.name;
    if (c.accepted) {
      EXPECT_TRUE(out.ends_with("\r\n\r\nstarted")) << what << ": " << out.substr(0, 200);
      ASSERT_EQ(started().size(), 1u) << what;
      EXPECT_EQ(started()[0].arg.size(), kStartBodyLimit - 22) << what;
      continue;
    }
    // One reply, with no 100 Continue before it, and nothing more read.
    EXPECT_EQ(status_of(out), "HTTP/1.1 400 Bad Request") << what;
    EXPECT_TRUE(out.ends_with(refused)) << what << ": " << out;
    EXPECT_FALSE(connection.want_read()) << what;
    std::string before = out;
    feed("GET /ping HTTP/1.1\r\n\r\n");
    EXPECT_EQ(out, before) << what;
    EXPECT_TRUE(started().empty()) << what;
  }
}

}  // namespace
}  // namespace orvane::hub
