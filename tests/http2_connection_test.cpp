// The HTTP/2 engine driven as a client would drive it, bytes in and frames out,
// with no socket: frames are written by hand (header blocks through nghttp2's
// HPACK encoder) and the engine's output is split into frames and decoded.
#include "service/hub/http/http2_connection.hpp"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "recording_routes.hpp"
#include "service/hub/http/http1_connection.hpp"

namespace orvane::hub {
namespace {

using test_routes::started;
const RouteTable& table() { return test_routes::recording_table(); }

using Fields = std::vector<std::pair<std::string, std::string>>;

struct Frame {
  std::uint8_t type, flags;
  std::int32_t stream;
  std::string payload;
  Fields fields;  // HEADERS: the decoded header block

  bool ends_stream() const { return flags & NGHTTP2_FLAG_END_STREAM; }
  std::string field(const std::string& name) const {
    for (const auto& [n, v] : fields)
      if (n == name) return v;
    return "(none)";
  }
  std::uint32_t word(std::size_t at) const {  // a 32-bit value of the payload
    auto b = [&](std::size_t i) { return std::uint32_t{static_cast<std::uint8_t>(payload[at + i])}; };
    return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
  }
};

std::string frame(std::uint8_t type, std::uint8_t flags, std::int32_t stream, std::string_view payload = {}) {
  std::string f;
  for (int shift : {16, 8, 0}) f += static_cast<char>((payload.size() >> shift) & 0xFF);
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  for (int shift : {24, 16, 8, 0}) f += static_cast<char>((static_cast<std::uint32_t>(stream) >> shift) & 0xFF);
  f += payload;
  return f;
}

std::string word(std::uint32_t v) {
  std::string s;
  for (int shift : {24, 16, 8, 0}) s += static_cast<char>((v >> shift) & 0xFF);
  return s;
}

// The client's side: writes frames, and reads the engine's output back.
class Client {
 public:
  Client() {
    EXPECT_EQ(nghttp2_hd_deflate_new(&deflater_, 4096), 0);
    EXPECT_EQ(nghttp2_hd_inflate_new(&inflater_), 0);
  }
  ~Client() {
    nghttp2_hd_deflate_del(deflater_);
    nghttp2_hd_inflate_del(inflater_);
  }

  static std::string preface(std::string_view settings = {}) {
    return std::string(kHttp2Preface) + frame(NGHTTP2_SETTINGS, 0, 0, settings);
  }

  std::string headers(std::int32_t stream, const std::string& method, const std::string& path, bool end_stream,
                      Fields extra = {}) {
    Fields fields{{":method", method}, {":scheme", "http"}, {":path", path}, {":authority", "127.0.0.1"}};
    fields.insert(fields.end(), extra.begin(), extra.end());
    std::vector<nghttp2_nv> nva;
    for (auto& [n, v] : fields)
      nva.push_back({reinterpret_cast<std::uint8_t*>(n.data()), reinterpret_cast<std::uint8_t*>(v.data()), n.size(),
                     v.size(), NGHTTP2_NV_FLAG_NONE});
    std::string block(nghttp2_hd_deflate_bound(deflater_, nva.data(), nva.size()), '\0');
    ssize_t n = nghttp2_hd_deflate_hd(deflater_, reinterpret_cast<std::uint8_t*>(block.data()), block.size(),
                                      nva.data(), nva.size());
    EXPECT_GE(n, 0);
    block.resize(static_cast<std::size_t>(n));
    // A block longer than a frame goes on in CONTINUATION frames.
    std::uint8_t end = end_stream ? NGHTTP2_FLAG_END_STREAM : 0;
    std::string frames;
    for (std::size_t at = 0; at == 0 || at < block.size(); at += kHttp2MaxFrameSize) {
      std::uint8_t flags = at + kHttp2MaxFrameSize >= block.size() ? NGHTTP2_FLAG_END_HEADERS : 0;
      frames += at == 0 ? frame(NGHTTP2_HEADERS, flags | end, stream, block.substr(0, kHttp2MaxFrameSize))
                        : frame(NGHTTP2_CONTINUATION, flags, stream, block.substr(at, kHttp2MaxFrameSize));
    }
    return frames;
  }

  static std::string data(std::int32_t stream, std::string_view payload, bool end_stream) {
    return frame(NGHTTP2_DATA, end_stream ? NGHTTP2_FLAG_END_STREAM : 0, stream, payload);
  }

  // Splits the output into frames, decoding the header blocks.
  std::vector<Frame> frames(std::string_view out) {
    std::vector<Frame> frames;
    while (out.size() >= 9) {
      const auto* h = reinterpret_cast<const std::uint8_t*>(out.data());
      std::size_t length = (std::size_t{h[0]} << 16) | (std::size_t{h[1]} << 8) | h[2];
      EXPECT_GE(out.size(), 9 + length) << "partial frame";
      Frame f{h[3], h[4], static_cast<std::int32_t>(((h[5] & 0x7Fu) << 24) | (h[6] << 16) | (h[7] << 8) | h[8]),
              std::string(out.substr(9, length)), {}};
      if (f.type == NGHTTP2_HEADERS) f.fields = decode(f.payload);
      frames.push_back(std::move(f));
      out.remove_prefix(9 + length);
    }
    EXPECT_TRUE(out.empty()) << "partial frame header";
    return frames;
  }

 private:
  Fields decode(std::string_view block) {
    Fields fields;
    const auto* in = reinterpret_cast<const std::uint8_t*>(block.data());
    std::size_t left = block.size();
    for (;;) {
      nghttp2_nv nv;
      int flags = 0;
      ssize_t used = nghttp2_hd_inflate_hd2(inflater_, &nv, &flags, in, left, 1);
      EXPECT_GE(used, 0);
      if (used < 0) break;
      in += used;
      left -= static_cast<std::size_t>(used);
      if (flags & NGHTTP2_HD_INFLATE_EMIT)
        fields.emplace_back(std::string(reinterpret_cast<const char*>(nv.name), nv.namelen),
                            std::string(reinterpret_cast<const char*>(nv.value), nv.valuelen));
      if (flags & NGHTTP2_HD_INFLATE_FINAL) {
        nghttp2_hd_inflate_end_headers(inflater_);
        break;
      }
    }
    return fields;
  }

  nghttp2_hd_deflater* deflater_ = nullptr;
  nghttp2_hd_inflater* inflater_ = nullptr;
};

using test_routes::HandedRequests;

// Who brings back the replies of the requests the engine hands off: the
// session's stand-in at once, or the test itself, when it looks at them.
enum class Completion { Automatic, ByTest };

// One connection past its preface and SETTINGS exchange.
struct Session {
  explicit Session(Completion how = Completion::Automatic, Http2BodyBudget& budget = http2_body_budget(),
                   const RouteTable& routes = table(), std::string_view settings = {})
      : completion(how), connection(routes, budget) {
    pool.routes = &routes;
    connection.receive(Client::preface(settings), out);
    connection.produce(out);
    out.clear();
  }
  // Feeds the bytes and returns the frames they brought out.
  std::vector<Frame> send(const std::string& bytes) {
    connection.receive(bytes, out);
    return take();
  }
  std::vector<Frame> take() {
    if (completion == Completion::Automatic) pool.complete_all(connection, out);
    connection.produce(out);
    std::vector<Frame> frames = client.frames(out);
    out.clear();
    return frames;
  }
  Completion completion;
  HandedRequests pool;
  Client client;
  Http2Connection connection;
  std::string out;
};

std::vector<Frame> on_stream(const std::vector<Frame>& frames, std::int32_t stream) {
  std::vector<Frame> kept;
  for (const Frame& f : frames)
    if (f.stream == stream) kept.push_back(f);
  return kept;
}

TEST(Http2Connection, PrefaceGetsTheAnnouncedLimitsAndTheConnectionWindow) {
  Http2Connection connection(table());
  std::string out;
  connection.receive(Client::preface(), out);
  connection.produce(out);
  std::vector<Frame> frames = Client().frames(out);
  // The server's SETTINGS come first; then, in nghttp2's order, the ACK of the
  // client's and the connection window's update.
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].type, NGHTTP2_SETTINGS);
  EXPECT_EQ(frames[0].flags, 0);
  EXPECT_EQ(frames[0].payload, std::string("\x00\x03", 2) + word(100) + std::string("\x00\x04", 2) + word(1048576) +
                                   std::string("\x00\x05", 2) + word(16384) + std::string("\x00\x06", 2) +
                                   word(73728) + std::string("\x00\x09", 2) + word(1));
  int acks = 0, updates = 0;
  for (const Frame& f : frames) {
    if (f.type == NGHTTP2_SETTINGS && f.flags == NGHTTP2_FLAG_ACK) ++acks;
    if (f.type == NGHTTP2_WINDOW_UPDATE) {
      ++updates;
      EXPECT_EQ(f.stream, 0);
      EXPECT_EQ(f.word(0), 1048576u - 65535u);
    }
  }
  EXPECT_EQ(acks, 1);
  EXPECT_EQ(updates, 1);
}

TEST(Http2Connection, GetAndHead) {
  Session s;
  std::vector<Frame> get = s.send(s.client.headers(1, "GET", "/logs", true));
  ASSERT_EQ(get.size(), 2u);
  EXPECT_EQ(get[0].type, NGHTTP2_HEADERS);
  EXPECT_FALSE(get[0].ends_stream());
  ASSERT_EQ(get[0].fields.size(), 4u);
  EXPECT_EQ(get[0].fields[0], (std::pair<std::string, std::string>{":status", "200"}));
  EXPECT_EQ(get[0].field("content-type"), "text/plain");
  EXPECT_EQ(get[0].field("content-length"), "4");
  EXPECT_EQ(get[0].field("date").size(), 29u);
  EXPECT_EQ(get[1].type, NGHTTP2_DATA);
  EXPECT_TRUE(get[1].ends_stream());
  EXPECT_EQ(get[1].payload, "log\n");

  // HEAD: the head of the 405 reply, and its HEADERS frame ends the stream.
  std::vector<Frame> head = s.send(s.client.headers(3, "HEAD", "/ping", true));
  ASSERT_EQ(head.size(), 1u);
  EXPECT_EQ(head[0].type, NGHTTP2_HEADERS);
  EXPECT_TRUE(head[0].ends_stream());
  EXPECT_EQ(head[0].field(":status"), "405");
  EXPECT_EQ(head[0].field("content-length"), "23");
}

TEST(Http2Connection, StartBodySplitAtEveryByte) {
  const std::string body = R"({"path":"/bin/x","arg":"a b"})";
  Client writer;
  const std::string bytes = writer.headers(1, "POST", "/start", false, {{"content-type", "application/json"}}) +
                            Client::data(1, body.substr(0, 9), false) + Client::data(1, body.substr(9), true);
  for (std::size_t split = 0; split <= bytes.size(); ++split) {
    started().clear();
    HandedRequests pool;
    Http2Connection connection(table());
    std::string out;
    connection.receive(Client::preface() + bytes.substr(0, split), out);
    pool.complete_all(connection, out);
    connection.receive(bytes.substr(split), out);
    pool.complete_all(connection, out);
    connection.produce(out);
    Client reader;
    std::vector<Frame> reply = on_stream(reader.frames(out), 1);
    ASSERT_EQ(reply.size(), 2u) << "split at " << split;
    EXPECT_EQ(reply[0].field(":status"), "200");
    EXPECT_EQ(reply[1].payload, "started");
    ASSERT_EQ(started().size(), 1u);
    EXPECT_EQ(started()[0], (StartParams{"/bin/x", "a b"}));
  }
}

TEST(Http2Connection, RejectionAnsweredAtTheHeadersAndTheUploadStopped) {
  Session s;
  // 415 before any DATA: the body is never read.
  std::vector<Frame> refused = s.send(s.client.headers(1, "POST", "/start", false, {{"content-type", "text/plain"}}));
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_EQ(refused[0].field(":status"), "415");
  EXPECT_TRUE(refused[1].ends_stream());
  // A short body after the reply is dropped; a long one is asked to stop.
  EXPECT_TRUE(s.send(Client::data(1, "{}", false)).empty());
  std::vector<Frame> stopped = s.send(Client::data(1, std::string(16384, 'x'), false));
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].type, NGHTTP2_RST_STREAM);
  EXPECT_EQ(stopped[0].word(0), static_cast<std::uint32_t>(NGHTTP2_NO_ERROR));
  // What was under way before the reset is dropped without error.
  EXPECT_TRUE(s.send(Client::data(1, "more", false)).empty());
  EXPECT_TRUE(s.send(Client::data(1, "end", true)).empty());
  EXPECT_EQ(on_stream(s.send(s.client.headers(3, "GET", "/ping", true)), 3).size(), 2u);
}

TEST(Http2Connection, FramesOnClosedStreams) {
  struct Case {
    const char* name;
    std::string (*after)(Client&);  // sent once stream 1 (GET /ping) is answered and closed
    std::uint32_t goaway;           // the connection error, or ~0 for none
  } cases[] = {
      {"DATA", [](Client&) { return Client::data(1, "x", true); }, NGHTTP2_STREAM_CLOSED},
      {"HEADERS", [](Client& c) { return c.headers(1, "GET", "/ping", true); }, NGHTTP2_STREAM_CLOSED},
      {"lower new id", [](Client& c) { return c.headers(5, "GET", "/ping", true) + c.headers(3, "GET", "/ping", true); },
       NGHTTP2_PROTOCOL_ERROR},
      {"WINDOW_UPDATE", [](Client&) { return frame(NGHTTP2_WINDOW_UPDATE, 0, 1, word(100)); }, ~0u},
      {"RST_STREAM", [](Client&) { return frame(NGHTTP2_RST_STREAM, 0, 1, word(NGHTTP2_CANCEL)); }, ~0u},
      {"PRIORITY", [](Client&) { return frame(NGHTTP2_PRIORITY, 0, 1, word(0) + std::string(1, '\x10')); }, ~0u},
  };
  for (const auto& c : cases) {
    Session s;
    ASSERT_EQ(s.send(s.client.headers(1, "GET", "/ping", true)).size(), 2u);
    std::vector<Frame> frames = s.send(c.after(s.client));
    std::uint32_t goaway = ~0u;
    for (const Frame& f : frames)
      if (f.type == NGHTTP2_GOAWAY) goaway = f.word(4);
    EXPECT_EQ(goaway, c.goaway) << c.name;
    if (c.goaway != ~0u) {
      EXPECT_TRUE(finished(s.connection)) << c.name;
    } else {
      EXPECT_EQ(on_stream(s.send(s.client.headers(7, "GET", "/ping", true)), 7).size(), 2u) << c.name;
    }
  }
  // A client's reset, then DATA on that stream: closed as well.
  Session s;
  s.send(s.client.headers(1, "POST", "/start", false) + frame(NGHTTP2_RST_STREAM, 0, 1, word(NGHTTP2_CANCEL)));
  std::vector<Frame> frames = s.send(Client::data(1, "x", true));
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().type, NGHTTP2_GOAWAY);
  EXPECT_EQ(frames.back().word(4), static_cast<std::uint32_t>(NGHTTP2_STREAM_CLOSED));
}

TEST(Http2Connection, HandedOffRepliesAfterAResetOrTheEndAreDropped) {
  Session s(Completion::ByTest);
  // Handed off at the headers: the stop route reads no body.
  EXPECT_TRUE(s.send(s.client.headers(1, "POST", "/stop", false)).empty());
  EXPECT_TRUE(s.send(s.client.headers(3, "POST", "/stop", true)).empty());
  PendingRequests held = s.connection.take_requests();
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(held[0]->id, 1);
  EXPECT_EQ(held[1]->lane(), Lane::Control);
  EXPECT_TRUE(s.connection.take_requests().empty());
  EXPECT_EQ(s.connection.requests_in_flight(), 2u);
  // The client resets stream 1 while its handler runs: its reply goes nowhere.
  EXPECT_TRUE(s.send(frame(NGHTTP2_RST_STREAM, 0, 1, word(NGHTTP2_CANCEL))).empty());
  s.connection.complete(1, Reply{200, kTextUtf8, "", {}}, s.out);
  EXPECT_TRUE(s.take().empty());
  s.connection.complete(3, Reply{200, kTextUtf8, "", {}}, s.out);
  std::vector<Frame> reply = s.take();
  ASSERT_EQ(reply.size(), 1u);
  EXPECT_EQ(reply[0].stream, 3);
  EXPECT_TRUE(reply[0].ends_stream());
  EXPECT_EQ(s.connection.requests_in_flight(), 0u);

  // A connection error ends the connection while a handler runs; its reply
  // arrives afterwards and is dropped.
  EXPECT_TRUE(s.send(s.client.headers(5, "POST", "/stop", true)).empty());
  std::vector<Frame> error = s.send(Client::data(3, "x", true));
  ASSERT_EQ(error.size(), 1u);
  EXPECT_EQ(error[0].type, NGHTTP2_GOAWAY);
  EXPECT_TRUE(finished(s.connection));
  s.connection.complete(5, Reply{200, kTextUtf8, "late", {}}, s.out);
  EXPECT_TRUE(s.take().empty());
}

// DATA frames of at most the server's maximum frame size, the last one ending the stream if asked.
std::string data_frames(std::int32_t stream, std::string_view body, bool end_stream) {
  std::string out;
  for (std::size_t at = 0; at < body.size(); at += kHttp2MaxFrameSize) {
    std::string_view part = body.substr(at, kHttp2MaxFrameSize);
    out += Client::data(stream, part, end_stream && at + part.size() == body.size());
  }
  return out;
}

// A stream's frames but its WINDOW_UPDATEs, which nghttp2 sends as it sees fit.
std::vector<Frame> replies_on(const std::vector<Frame>& frames, std::int32_t stream) {
  std::vector<Frame> kept;
  for (const Frame& f : on_stream(frames, stream))
    if (f.type != NGHTTP2_WINDOW_UPDATE) kept.push_back(f);
  return kept;
}

std::string start_document(std::size_t size) {
  const std::string head = R"({"path":"/p","arg":")", end = R"("})";
  return head + std::string(size - head.size() - end.size(), 'a') + end;
}

TEST(Http2Connection, StartBodyLimit) {
  started().clear();
  Session s;
  // At the limit: decoded and handed to the start route.
  std::vector<Frame> accepted = replies_on(
      s.send(s.client.headers(1, "POST", "/start", false) + data_frames(1, start_document(kStartBodyLimit), true)), 1);
  ASSERT_EQ(accepted.size(), 2u);
  EXPECT_EQ(accepted[0].field(":status"), "200");
  ASSERT_EQ(started().size(), 1u);
  EXPECT_EQ(started()[0].arg.size(), kStartBodyLimit - 22);

  // A byte over: the 400 as soon as that byte is in, then the stream is reset.
  std::vector<Frame> refused = replies_on(
      s.send(s.client.headers(3, "POST", "/start", false) + data_frames(3, start_document(kStartBodyLimit + 1), false)),
      3);
  ASSERT_EQ(refused.size(), 3u);
  EXPECT_EQ(refused[0].field(":status"), "400");
  EXPECT_EQ(refused[1].payload, "Request body read error: error reading a body from connection: body limit exceeded");
  EXPECT_TRUE(refused[1].ends_stream());
  EXPECT_EQ(refused[2].type, NGHTTP2_RST_STREAM);
  EXPECT_EQ(refused[2].word(0), static_cast<std::uint32_t>(NGHTTP2_NO_ERROR));
  EXPECT_EQ(s.connection.collected_body_bytes_for_testing(), 0u);
  // What the client had under way is dropped; the connection goes on.
  EXPECT_TRUE(s.send(Client::data(3, "}", true)).empty());
  EXPECT_EQ(started().size(), 1u);
  EXPECT_EQ(on_stream(s.send(s.client.headers(5, "GET", "/ping", true)), 5).size(), 2u);
}

TEST(Http2Connection, PartialBodiesHeldWithinTheBounds) {
  // Two connections sharing a budget of ten places: the first takes the eight
  // a connection may have, the second the two left; every stream beyond is
  // refused at its headers and none of its DATA is kept.
  Http2BodyBudget budget(10);
  Session first(Completion::Automatic, budget), second(Completion::Automatic, budget);
  const std::string part(60000, 'x');
  auto flood = [&](Session& s) {
    std::size_t refused = 0;
    for (std::int32_t i = 0; i < 100; ++i) {
      std::int32_t id = 1 + 2 * i;
      std::string bytes = s.client.headers(id, "POST", "/start", false) + data_frames(id, part, false);
      for (const Frame& f : replies_on(s.send(bytes), id)) {
        EXPECT_EQ(f.type, NGHTTP2_RST_STREAM);
        EXPECT_EQ(f.word(0), static_cast<std::uint32_t>(NGHTTP2_REFUSED_STREAM));
        ++refused;
      }
      EXPECT_LE(s.connection.collected_body_bytes_for_testing(), kHttp2BodyStreams * kStartBodyLimit);
    }
    return refused;
  };
  EXPECT_EQ(flood(first), 100u - kHttp2BodyStreams);
  EXPECT_EQ(first.connection.collected_body_bytes_for_testing(), kHttp2BodyStreams * part.size());
  EXPECT_EQ(flood(second), 98u);
  EXPECT_EQ(second.connection.collected_body_bytes_for_testing(), 2 * part.size());
  EXPECT_EQ(budget.available(), 0u);

  // A body that ends gives its place back, and a stream the client resets too.
  std::vector<Frame> done = replies_on(second.send(Client::data(1, "", true)), 1);
  ASSERT_FALSE(done.empty());
  EXPECT_EQ(done[0].field(":status"), "400");  // not a document
  second.send(frame(NGHTTP2_RST_STREAM, 0, 3, word(NGHTTP2_CANCEL)));
  EXPECT_EQ(second.connection.collected_body_bytes_for_testing(), 0u);
  EXPECT_EQ(budget.available(), 2u);
  std::vector<Frame> again = replies_on(second.send(second.client.headers(201, "POST", "/start", false)), 201);
  EXPECT_TRUE(again.empty());  // collecting, not refused
  EXPECT_EQ(budget.available(), 1u);
}

std::string setting(std::uint16_t id, std::uint32_t value) {
  return std::string{static_cast<char>(id >> 8), static_cast<char>(id & 0xFF)} + word(value);
}

// The error code of the GOAWAY among the frames, or ~0 for none.
std::uint32_t goaway_code(const std::vector<Frame>& frames) {
  for (const Frame& f : frames)
    if (f.type == NGHTTP2_GOAWAY) return f.word(4);
  return ~0u;
}

// PRIORITY frames are read for their faults alone (no dependency tree is
// kept), each split at every byte so that its dependency comes in pieces.
TEST(Http2Connection, PriorityFramesOnStreamZeroOrOnThemselvesEndTheConnection) {
  const std::string weight(1, '\x10');
  struct Case {
    const char* name;
    std::string bytes;
    std::uint32_t goaway;  // ~0 for none
  } cases[] = {
      {"on stream 0", frame(NGHTTP2_PRIORITY, 0, 0, word(1) + weight), NGHTTP2_PROTOCOL_ERROR},
      {"on itself", frame(NGHTTP2_PRIORITY, 0, 3, word(3) + weight), NGHTTP2_PROTOCOL_ERROR},
      {"on itself, exclusively", frame(NGHTTP2_PRIORITY, 0, 3, word(0x80000003u) + weight), NGHTTP2_PROTOCOL_ERROR},
      {"on another stream", frame(NGHTTP2_PRIORITY, 0, 3, word(1) + weight), ~0u},
  };
  for (const Case& c : cases) {
    for (std::size_t split = 0; split <= c.bytes.size(); ++split) {
      Session s;
      std::vector<Frame> frames = s.send(c.bytes.substr(0, split));
      for (Frame& f : s.send(c.bytes.substr(split))) frames.push_back(std::move(f));
      EXPECT_EQ(goaway_code(frames), c.goaway) << c.name << ", split at " << split;
      if (c.goaway == ~0u) {
        EXPECT_EQ(on_stream(s.send(s.client.headers(5, "GET", "/ping", true)), 5).size(), 2u) << c.name;
      } else {
        EXPECT_TRUE(finished(s.connection)) << c.name;
      }
    }
  }
}

TEST(Http2Connection, StreamsOverTheLimitAreRefused) {
  Session s;
  // Requests the client does not end: each is answered and its stream stays open.
  std::string requests;
  for (std::uint32_t i = 0; i < kHttp2MaxConcurrentStreams; ++i)
    requests += s.client.headers(static_cast<std::int32_t>(1 + 2 * i), "GET", "/ping", false);
  std::size_t answered = 0;
  for (const Frame& f : s.send(requests)) answered += f.type == NGHTTP2_HEADERS;
  EXPECT_EQ(answered, kHttp2MaxConcurrentStreams);

  // One more, before the client has acknowledged the SETTINGS: refused.
  const std::int32_t next = 1 + 2 * kHttp2MaxConcurrentStreams;
  std::vector<Frame> refused = s.send(s.client.headers(next, "GET", "/ping", true));
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].type, NGHTTP2_RST_STREAM);
  EXPECT_EQ(refused[0].stream, next);
  EXPECT_EQ(refused[0].word(0), static_cast<std::uint32_t>(NGHTTP2_REFUSED_STREAM));

  // A stream the client ends makes room for one.
  EXPECT_TRUE(s.send(Client::data(1, "", true)).empty());
  EXPECT_EQ(replies_on(s.send(s.client.headers(next + 2, "GET", "/ping", false)), next + 2).size(), 2u);
  // Once the client has acknowledged the limit, passing it is a connection error.
  std::vector<Frame> error =
      s.send(frame(NGHTTP2_SETTINGS, NGHTTP2_FLAG_ACK, 0) + s.client.headers(next + 4, "GET", "/ping", true));
  EXPECT_EQ(goaway_code(error), static_cast<std::uint32_t>(NGHTTP2_PROTOCOL_ERROR));
  EXPECT_TRUE(finished(s.connection));
}

Fields many_fields(std::size_t count, std::size_t value_size) {
  Fields fields;
  for (std::size_t i = 0; i < count; ++i) fields.emplace_back("x-field-" + std::to_string(i), std::string(value_size, 'v'));
  return fields;
}

TEST(Http2Connection, HeaderBlocksOverTheLimitsGetTheStatusAnHttp1HeadGets) {
  struct Case {
    const char* name;
    std::string path;
    Fields extra;
    const char* status;
  } cases[] = {
      {"the longest target", "/ping?" + std::string(kHttp1TargetLimit - 6, 'a'), {}, "200"},
      {"a target a byte longer", "/ping?" + std::string(kHttp1TargetLimit - 5, 'a'), {}, "414"},
      {"as many fields as HTTP/1 takes", "/ping", many_fields(kHttp2HeaderFieldLimit, 8), "200"},
      {"one field more", "/ping", many_fields(kHttp2HeaderFieldLimit + 1, 8), "431"},
  };
  // One connection for all: these blocks cost their stream, not the connection.
  Session s;
  std::int32_t id = 1;
  for (const Case& c : cases) {
    std::vector<Frame> reply = replies_on(s.send(s.client.headers(id, "GET", c.path, true, c.extra)), id);
    ASSERT_FALSE(reply.empty()) << c.name;
    EXPECT_EQ(reply[0].field(":status"), c.status) << c.name;
    if (std::string(c.status) != "200") {
      EXPECT_EQ(reply.size(), 1u) << c.name;
      EXPECT_TRUE(reply[0].ends_stream()) << c.name;
      EXPECT_EQ(reply[0].field("content-length"), "0") << c.name;
    }
    id += 2;
  }
}

// A header block of a few KiB that decodes to megabytes: one 4,000-byte field
// put in the dynamic table, then 4,000 one-byte references to it.
std::string header_bomb(std::int32_t stream, bool request) {
  std::string block = request ? "\x82\x86\x84" : "";  // :method GET, :scheme http, :path /
  block += "\x40\x06x-bomb\x7f\xa1\x1e" + std::string(4000, 'a');
  std::string refs(500, '\xbe');
  std::string frames = frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_STREAM, stream, block);
  for (int i = 1; i <= 8; ++i) frames += frame(NGHTTP2_CONTINUATION, i == 8 ? NGHTTP2_FLAG_END_HEADERS : 0, stream, refs);
  return frames;
}

TEST(Http2Connection, AHeaderListOverTheAnnouncedSizeEndsTheConnectionAtOnce) {
  for (bool request : {true, false}) {
    Session s;
    // Trailers: the block of a request the client has not ended.
    if (!request) {
      ASSERT_EQ(replies_on(s.send(s.client.headers(1, "GET", "/ping", false)), 1).size(), 2u);
    }
    // Input stops at the field that passes the limit: the rest of the block
    // is not decoded and the PING after it is not read.
    std::vector<Frame> frames =
        s.send(header_bomb(1, request) + frame(NGHTTP2_PING, 0, 0, std::string(8, 'p')));
    EXPECT_EQ(goaway_code(frames), static_cast<std::uint32_t>(NGHTTP2_ENHANCE_YOUR_CALM)) << request;
    EXPECT_TRUE(replies_on(frames, 1).empty()) << request;
    for (const Frame& f : frames) {
      EXPECT_NE(f.type, NGHTTP2_PING) << request;
    }
    EXPECT_TRUE(finished(s.connection)) << request;
  }
}

TEST(Http2Connection, FramesThatMakeNoProgressEndTheConnectionPastTheirBudget) {
  // Each is sent on a connection whose stream 1 the client keeps open.
  struct Case {
    const char* name;
    std::string one;
  } cases[] = {
      {"PING", frame(NGHTTP2_PING, 0, 0, std::string(8, 'p'))},
      {"SETTINGS", frame(NGHTTP2_SETTINGS, 0, 0)},
      {"WINDOW_UPDATE", frame(NGHTTP2_WINDOW_UPDATE, 0, 0, word(1))},
      {"PRIORITY", frame(NGHTTP2_PRIORITY, 0, 1, word(0) + std::string(1, '\x10'))},
      {"PRIORITY_UPDATE", frame(NGHTTP2_PRIORITY_UPDATE, 0, 0, word(1) + "u=0")},
      {"RST_STREAM", frame(NGHTTP2_RST_STREAM, 0, 1, word(NGHTTP2_CANCEL))},
      {"empty DATA", Client::data(1, "", false)},
      {"DATA of padding only", frame(NGHTTP2_DATA, NGHTTP2_FLAG_PADDED, 1, "\x03" + std::string(3, '\x00'))},
      {"an unknown type", frame(0x20, 0, 0, "x")},
  };
  for (const Case& c : cases) {
    Session s;
    ASSERT_EQ(replies_on(s.send(s.client.headers(1, "GET", "/ping", false)), 1).size(), 2u);
    std::string budget;
    for (std::size_t i = 0; i < kHttp2IdleFrameLimit; ++i) budget += c.one;
    EXPECT_EQ(goaway_code(s.send(budget)), ~0u) << c.name;
    EXPECT_EQ(goaway_code(s.send(c.one)), static_cast<std::uint32_t>(NGHTTP2_ENHANCE_YOUR_CALM)) << c.name;
    EXPECT_TRUE(finished(s.connection)) << c.name;
  }

  // nghttp2's own bound: at most 32 entries in one SETTINGS frame.
  {
    Session s;
    std::string entries;
    for (int i = 0; i < 33; ++i) entries += setting(NGHTTP2_SETTINGS_ENABLE_PUSH, 0);
    EXPECT_EQ(goaway_code(s.send(frame(NGHTTP2_SETTINGS, 0, 0, entries))),
              static_cast<std::uint32_t>(NGHTTP2_ENHANCE_YOUR_CALM));
  }

  // A request starts the count again.
  Session s;
  std::string budget;
  for (std::size_t i = 0; i < kHttp2IdleFrameLimit; ++i) budget += frame(NGHTTP2_PING, 0, 0, std::string(8, 'p'));
  std::string bytes = s.client.headers(1, "GET", "/ping", true) + budget;
  bytes += s.client.headers(3, "GET", "/ping", true) + budget;
  EXPECT_EQ(goaway_code(s.send(bytes)), ~0u);
  EXPECT_TRUE(s.connection.want_read());
}

TEST(Http2Connection, ContinuationFramesAreBounded) {
  for (std::size_t continuations : {kHttp2MaxContinuations, kHttp2MaxContinuations + 1}) {
    Session s;
    // The request's block in its HEADERS frame, then empty CONTINUATION frames.
    std::string bytes = s.client.headers(1, "GET", "/ping", true);
    bytes[4] = static_cast<char>(bytes[4] & ~NGHTTP2_FLAG_END_HEADERS);
    for (std::size_t i = 1; i <= continuations; ++i)
      bytes += frame(NGHTTP2_CONTINUATION, i == continuations ? NGHTTP2_FLAG_END_HEADERS : 0, 1);
    std::vector<Frame> frames = s.send(bytes);
    if (continuations == kHttp2MaxContinuations) {
      EXPECT_EQ(replies_on(frames, 1).size(), 2u);
    } else {
      EXPECT_EQ(goaway_code(frames), static_cast<std::uint32_t>(NGHTTP2_ENHANCE_YOUR_CALM));
    }
  }
}

// A logs text of 1 MiB, one copy shared by every reply.
std::shared_ptr<const std::string> large_logs() {
  static const auto text = std::make_shared<const std::string>(std::size_t{1} << 20, 'l');
  return text;
}
const RouteTable& large_logs_table() {
  static const RouteTable t(RouteHandlers{[](StartParams) { return std::string(); }, [] { return std::string(); },
                                          large_logs});
  return t;
}

TEST(Http2Connection, APeerThatDoesNotReadIsServedUpToTheOutputBound) {
  // The connection window as large as it goes: flow control stops no reply.
  const std::string kOpenWindow = frame(NGHTTP2_WINDOW_UPDATE, 0, 0, word(0x7FFFFFFF - 65535));
  // What a client sends in one read round, again and again, never reading.
  using Round = std::string (*)(Client&, std::int32_t& next);
  struct Case {
    const char* name;
    Round round;
    const RouteTable& routes;
    std::string settings;  // the client's
    std::string first;     // sent once, before the rounds
  } cases[] = {
      {"PINGs",
       [](Client& c, std::int32_t& next) {
         std::string bytes = c.headers(std::exchange(next, next + 2), "GET", "/ping", true);
         for (std::size_t i = 1; i < kHttp2IdleFrameLimit; ++i) bytes += frame(NGHTTP2_PING, 0, 0, std::string(8, 'p'));
         return bytes;
       },
       table(), "", ""},
      {"SETTINGS",
       [](Client& c, std::int32_t& next) {
         std::string bytes = c.headers(std::exchange(next, next + 2), "GET", "/ping", true);
         for (std::size_t i = 1; i < kHttp2IdleFrameLimit; ++i) bytes += frame(NGHTTP2_SETTINGS, 0, 0);
         return bytes;
       },
       table(), "", ""},
      {"requests with a 4,000-byte path",
       [](Client& c, std::int32_t& next) {
         std::string bytes;
         for (int i = 0; i < 50; ++i)
           bytes += c.headers(std::exchange(next, next + 2), "GET", "/ping?" + std::string(4000, 'q'), true);
         return bytes;
       },
       table(), "", kOpenWindow},
      {"WINDOW_UPDATEs opening large replies",
       [](Client& c, std::int32_t& next) {
         return c.headers(std::exchange(next, next + 2), "GET", "/logs", true) +
                frame(NGHTTP2_WINDOW_UPDATE, 0, 0, word(std::uint32_t{1} << 20));
       },
       large_logs_table(), setting(NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0x7FFFFFFF), ""},
  };
  constexpr std::size_t kFrameAtMost = 9 + kHttp2MaxFrameSize;
  for (const Case& c : cases) {
    Session s(Completion::Automatic, http2_body_budget(), c.routes, c.settings);
    std::int32_t next = 1;
    std::size_t rounds = 0;
    s.connection.receive(c.first, s.out);
    // Read as a session reads: while the engine wants input.
    while (s.connection.want_read() && rounds < 10000) {
      s.connection.receive(c.round(s.client, next), s.out);
      ++rounds;
    }
    EXPECT_FALSE(s.connection.want_read()) << c.name;
    EXPECT_TRUE(s.connection.want_write()) << c.name;
    EXPECT_GE(s.out.size(), kOutputLimit) << c.name;
    EXPECT_LT(s.out.size(), kOutputLimit + kFrameAtMost) << c.name;
    // Held back, it answers nothing, whatever more arrives.
    const std::size_t held = s.out.size();
    s.connection.receive(c.round(s.client, next), s.out);
    EXPECT_EQ(s.out.size(), held) << c.name;
    EXPECT_EQ(goaway_code(s.client.frames(s.out)), ~0u) << c.name;

    // The peer reads at last: each produce() brings about the bound, and the
    // engine takes input again once what it held has gone out.
    std::size_t produced = 0;
    while (!s.connection.want_read() && produced < 1000) {
      s.out.clear();
      s.connection.produce(s.out);
      EXPECT_LT(s.out.size(), kOutputLimit + kFrameAtMost) << c.name;
      EXPECT_EQ(goaway_code(s.client.frames(s.out)), ~0u) << c.name;
      ++produced;
    }
    EXPECT_TRUE(s.connection.want_read()) << c.name;
  }
}

// The frame gate alone: each case a run of events, every one of them within
// the budgets but the last when the case says it breaks one.
TEST(Http2FrameGate, Budgets) {
  struct Event {
    enum Kind { Frame, Decode, Progress, Wait } kind;
    std::uint8_t type = 0;  // Frame
    std::size_t size = 0;   // Frame: its length; Decode: a field's name and value; Wait: milliseconds
    std::size_t times = 1;
  };
  auto frames = [](std::uint8_t type, std::size_t length, std::size_t times = 1) {
    return Event{Event::Frame, type, length, times};
  };
  auto decode = [](std::size_t size, std::size_t times = 1) { return Event{Event::Decode, 0, size, times}; };
  const Event progress{Event::Progress}, a_second{Event::Wait, 0, 1000};
  constexpr std::uint8_t kPing = NGHTTP2_PING, kHeaders = NGHTTP2_HEADERS, kContinuation = NGHTTP2_CONTINUATION;
  // A block that decodes to what it carries: one 60,000-byte literal field.
  const std::vector<Event> literal_block = {frames(kHeaders, 60000), decode(60000), progress};
  std::vector<Event> rate_run, rate_run_slower;
  for (std::size_t i = 0; i * 60032 <= kHttp2DecodedHeaderRate; ++i) {
    rate_run.insert(rate_run.end(), literal_block.begin(), literal_block.end());
    rate_run_slower.insert(rate_run_slower.end(), literal_block.begin(), literal_block.end());
    if (i == 100) rate_run_slower.push_back(a_second);
  }
  rate_run.pop_back();  // each run ends with its last field
  rate_run_slower.pop_back();
  struct Case {
    const char* name;
    std::vector<Event> events;
    bool breaks;
  } cases[] = {
      {"idle frames up to the limit", {frames(kPing, 8, kHttp2IdleFrameLimit)}, false},
      {"one idle frame more", {frames(kPing, 8, kHttp2IdleFrameLimit + 1)}, true},
      {"progress starts the count again",
       {frames(kPing, 8, kHttp2IdleFrameLimit), progress, frames(kPing, 8, kHttp2IdleFrameLimit)}, false},
      {"continuations up to the limit", {frames(kHeaders, 100), frames(kContinuation, 100, kHttp2MaxContinuations)}, false},
      {"one continuation more", {frames(kHeaders, 100), frames(kContinuation, 100, kHttp2MaxContinuations + 1)}, true},
      {"a list at the announced size", {frames(kHeaders, 80000), decode(16000 - 32, kHttp2MaxHeaderListSize / 16000), decode(kHttp2MaxHeaderListSize % 16000 - 32)}, false},
      {"a list past it", {frames(kHeaders, 80000), decode(16000 - 32, kHttp2MaxHeaderListSize / 16000), decode(kHttp2MaxHeaderListSize % 16000 - 31)}, true},
      {"a Huffman-coded literal", {frames(kHeaders, 40000), decode(64000)}, false},
      {"references within the expansion limit", {frames(kHeaders, 10), decode(16), decode(4000, 2)}, false},
      {"a third reference to a 4,000-byte entry", {frames(kHeaders, 47), decode(16), decode(4000, 3)}, true},
      {"each block its own expansion", {frames(kHeaders, 10), decode(4000, 2), progress, frames(kHeaders, 10), decode(4000, 2)}, false},
      {"decoded bytes past the rate within a second", rate_run, true},
      {"the same over more than a second", rate_run_slower, false},
  };
  for (const Case& c : cases) {
    Http2FrameGate::Clock::time_point now{std::chrono::hours(1)};
    Http2FrameGate gate(now);
    bool within = true;
    std::size_t at = 0, events = 0;
    for (const Event& e : c.events) events += e.times;
    for (const Event& e : c.events) {
      for (std::size_t i = 0; i < e.times; ++i, ++at) {
        switch (e.kind) {
          case Event::Frame: within = gate.admit(Http2FrameHead{e.size, e.type, 0, 1}); break;
          case Event::Decode: within = gate.decoded(e.size, [&] { return now; }); break;
          case Event::Progress: gate.progress(); break;
          case Event::Wait: now += std::chrono::milliseconds(e.size); break;
        }
        if (!within) break;
      }
      if (!within) break;
    }
    EXPECT_EQ(!within, c.breaks) << c.name;
    if (c.breaks) {
      EXPECT_EQ(at + 1, events) << c.name << ": broke before its last event";
    }
  }
}

// Through the engine: a 4,000-byte field put in the dynamic table, then
// requests of 17 one-byte references to it. The first request is answered;
// the next ends the connection at its third reference.
TEST(Http2Connection, HeaderReferencesPastTheExpansionLimitEndTheConnection) {
  auto hpack_literal = [](std::uint8_t index_flag, std::string_view name, std::string_view value) {
    std::string out(1, static_cast<char>(index_flag));
    auto length = [&](std::size_t n) {
      if (n < 127) return out += static_cast<char>(n), void();
      out += '\x7f';
      for (n -= 127; n >= 128; n >>= 7) out += static_cast<char>((n & 127) | 128);
      out += static_cast<char>(n);
    };
    length(name.size());
    out += name;
    length(value.size());
    out += value;
    return out;
  };
  // :method GET, :scheme http, :path /ping (static entries 2, 6, 4), :authority.
  const std::string request = std::string("\x82\x86\x84") + hpack_literal(0x00, ":authority", "127.0.0.1");
  const std::string insert = hpack_literal(0x40, "x-bomb", std::string(4000, 'a'));
  const std::string references(17, '\xbe');  // dynamic entry 62, the one inserted
  Session s;
  std::vector<Frame> first = s.send(frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_STREAM | NGHTTP2_FLAG_END_HEADERS, 1,
                                          request + insert));
  EXPECT_EQ(first.size(), 2u);
  std::vector<Frame> second = s.send(frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_STREAM | NGHTTP2_FLAG_END_HEADERS, 3,
                                           request + references));
  EXPECT_EQ(goaway_code(second), static_cast<std::uint32_t>(NGHTTP2_ENHANCE_YOUR_CALM));
  EXPECT_TRUE(finished(s.connection));
}

// A header block cut in two: its HEADERS frame without END_HEADERS, and the
// CONTINUATION frame that ends it.
std::pair<std::string, std::string> cut_block(const std::string& headers) {
  std::string_view payload = std::string_view(headers).substr(9);
  std::uint8_t flags = static_cast<std::uint8_t>(headers[4]) & ~NGHTTP2_FLAG_END_HEADERS;
  std::int32_t stream = static_cast<std::uint8_t>(headers[8]);
  std::size_t half = payload.size() / 2;
  return {frame(NGHTTP2_HEADERS, flags, stream, payload.substr(0, half)),
          frame(NGHTTP2_CONTINUATION, NGHTTP2_FLAG_END_HEADERS, stream, payload.substr(half))};
}

// What the engine tells the session as one connection goes through its
// states: the activity, whether progress rose, and the output it holds.
TEST(Http2ConnectionContract, ActivityProgressAndOutputHeld) {
  {
    Http2Connection connection(table());
    std::string out;
    connection.receive(kHttp2Preface.substr(0, 10), out);
    EXPECT_EQ(connection.activity(), Activity::Head) << "half a preface";
  }
  Session s(Completion::ByTest);
  auto [block_start, block_end] = cut_block(s.client.headers(1, "GET", "/ping", false));
  struct Step {
    const char* name;
    std::string bytes;  // received, then the requests handed off are completed
    Activity activity;
    bool progresses;
    std::size_t held;  // output_held()
  } steps[] = {
      {"after the preface", "", Activity::Idle, false, 0},
      {"a header block without its end", block_start, Activity::Head, false, 0},
      {"its end: answered, the request not ended", block_end, Activity::Body, true, 0},
      {"the request ended", Client::data(1, "", true), Activity::Idle, false, 0},
      {"a start body arriving", s.client.headers(3, "POST", "/start", false) + Client::data(3, R"({"path":)", false),
       Activity::Body, true, 0},
      {"the body in: handed off", Client::data(3, R"("/p","arg":""})", true), Activity::Busy, true, 0},
      {"its reply", "", Activity::Idle, true, 0},
      {"a reply held by a window at 0",
       frame(NGHTTP2_SETTINGS, 0, 0, setting(NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0)) +
           s.client.headers(5, "GET", "/logs", true),
       Activity::Sending, false, 4},
      {"the window opens", frame(NGHTTP2_WINDOW_UPDATE, 0, 5, word(100)), Activity::Idle, true, 0},
  };
  HandedRequests pool;
  std::uint64_t progress = s.connection.progress();
  for (const Step& step : steps) {
    if (step.bytes.empty()) {
      pool.complete_all(s.connection, s.out);
    } else {
      s.connection.receive(step.bytes, s.out);
      pool.take(s.connection);
    }
    s.take();
    EXPECT_EQ(s.connection.activity(), step.activity) << step.name;
    EXPECT_EQ(s.connection.progress() > progress, step.progresses) << step.name;
    EXPECT_EQ(s.connection.output_held(), step.held) << step.name;
    progress = s.connection.progress();
  }
}

TEST(Http2Connection, AStartBodyPastItsDeadlineIsResetAndItsPlaceFreed) {
  using std::chrono::steady_clock;
  Http2BodyBudget budget(1);
  Session s(Completion::Automatic, budget);
  EXPECT_FALSE(s.connection.deadline());
  const steady_clock::time_point before = steady_clock::now();
  EXPECT_TRUE(s.send(s.client.headers(1, "POST", "/start", false) + Client::data(1, R"({"pa)", false)).empty());
  const steady_clock::time_point after = steady_clock::now();
  ASSERT_TRUE(s.connection.deadline());
  const steady_clock::time_point deadline = *s.connection.deadline();
  EXPECT_GE(deadline, before + kHttp2StartBodyTime);
  EXPECT_LE(deadline, after + kHttp2StartBodyTime);
  EXPECT_EQ(budget.available(), 0u);

  s.connection.expire(deadline - std::chrono::nanoseconds(1), s.out);
  EXPECT_TRUE(s.take().empty());
  s.connection.expire(deadline, s.out);
  std::vector<Frame> reset = s.take();
  ASSERT_EQ(reset.size(), 1u);
  EXPECT_EQ(reset[0].type, NGHTTP2_RST_STREAM);
  EXPECT_EQ(reset[0].stream, 1);
  EXPECT_EQ(reset[0].word(0), static_cast<std::uint32_t>(NGHTTP2_CANCEL));
  EXPECT_EQ(budget.available(), 1u);
  EXPECT_EQ(s.connection.collected_body_bytes_for_testing(), 0u);
  EXPECT_FALSE(s.connection.deadline());

  // The rest of that body, already under way, is dropped; the place serves the next start.
  EXPECT_TRUE(s.send(Client::data(1, R"(th":"/p","arg":""})", true)).empty());
  started().clear();
  std::vector<Frame> reply = replies_on(
      s.send(s.client.headers(3, "POST", "/start", false) + Client::data(3, R"({"path":"/p","arg":""})", true)), 3);
  ASSERT_EQ(reply.size(), 2u);
  EXPECT_EQ(reply[1].payload, "started");
  EXPECT_EQ(started().size(), 1u);
  EXPECT_FALSE(s.connection.deadline());
}

}  // namespace
}  // namespace orvane::hub
