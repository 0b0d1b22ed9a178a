// Fuzzes one cleartext HTTP/2 connection as the server drives it: the client
// preface, then the input's bytes (after one option byte and a two-byte split
// point) in two pieces, the session's output collected after each. Requests
// are handed off as the service's are, and their replies come back later, the
// way the server's worker threads return them: after each piece, or with the
// late option only after all input; with the drop option some never come back
// before the connection ends;
// with the expire option every start body is overdue after each piece. The
// session's output is taken as a session takes it: whatever the engine
// appends, produce() again while it wants to write, input only while it wants
// to read (what it held back of a piece is fed again by produce()).
//
// Checked: the output is a sequence of whole frames of known types that begins
// with the server's SETTINGS; every response header block decodes and holds a
// :status this server sends and only content-type, content-length and date.
#include <nghttp2/nghttp2.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <utility>

#include "fuzz_support.hpp"
#include "service/hub/http/http2_connection.hpp"

namespace {

using orvane::fuzz::check;

enum Option : std::uint8_t {
  kCompleteLate = 2,   // handed-off replies come back only after all input
  kDropSome = 4,       // every second handed-off reply never comes back
  kExpire = 8,         // start bodies are overdue after each piece
};

// Keeps the requests the connection hands off, as the session's pools would.
class HandedRequests {
 public:
  void take(orvane::hub::Http2Connection& connection) {
    for (auto& request : connection.take_requests()) held.push_back(std::move(request));
  }

  // Routes the held requests as a worker thread would and hands the replies back.
  void complete_all(orvane::hub::Http2Connection& connection, bool drop_some, std::string& out) {
    take(connection);
    orvane::hub::PendingRequests requests = std::exchange(held, {});
    bool drop = false;
    for (auto& request : requests) {
      if (drop_some && (drop = !drop)) continue;
      orvane::hub::Reply reply = request->route(orvane::fuzz::fake_route_table());
      connection.complete(request->id, std::move(reply), out);
    }
  }

  orvane::hub::PendingRequests held;
};

// Decodes the server's header blocks and checks each field.
class ResponseChecker {
 public:
  ResponseChecker() { check(nghttp2_hd_inflate_new(&inflater_) == 0, "inflater"); }
  ~ResponseChecker() { nghttp2_hd_inflate_del(inflater_); }

  void block(std::string_view fragment, bool last) {
    const auto* in = reinterpret_cast<const std::uint8_t*>(fragment.data());
    std::size_t left = fragment.size();
    for (;;) {
      nghttp2_nv nv;
      int flags = 0;
      ssize_t used = nghttp2_hd_inflate_hd2(inflater_, &nv, &flags, in, left, last ? 1 : 0);
      check(used >= 0, "server header block does not decode");
      in += used;
      left -= static_cast<std::size_t>(used);
      if (flags & NGHTTP2_HD_INFLATE_EMIT) field(std::string_view(reinterpret_cast<const char*>(nv.name), nv.namelen),
                                                 std::string_view(reinterpret_cast<const char*>(nv.value), nv.valuelen));
      if (flags & NGHTTP2_HD_INFLATE_FINAL) {
        nghttp2_hd_inflate_end_headers(inflater_);
        check(saw_status_, "response without :status");
        saw_status_ = false;
        break;
      }
      if (used == 0 && left == 0) break;
    }
  }

 private:
  void field(std::string_view name, std::string_view value) {
    if (name == ":status") {
      check(value.size() == 3, "malformed :status", value);
      unsigned status = static_cast<unsigned>((value[0] - '0') * 100 + (value[1] - '0') * 10 + (value[2] - '0'));
      check(status != 100 && !orvane::hub::reason_phrase(static_cast<std::uint16_t>(status)).empty(),
            "status the server never sends", value);
      saw_status_ = true;
    } else {
      check(name == "content-type" || name == "content-length" || name == "date", "unexpected response header", name);
    }
  }

  nghttp2_hd_inflater* inflater_ = nullptr;
  bool saw_status_ = false;
};

void check_frames(std::string_view out) {
  ResponseChecker responses;
  std::size_t pos = 0;
  bool first = true;
  while (pos < out.size()) {
    check(out.size() - pos >= 9, "partial frame header in the output");
    const auto* h = reinterpret_cast<const std::uint8_t*>(out.data() + pos);
    std::size_t length = (std::size_t{h[0]} << 16) | (std::size_t{h[1]} << 8) | h[2];
    std::uint8_t type = h[3], flags = h[4];
    std::uint32_t stream = ((std::uint32_t{h[5]} & 0x7F) << 24) | (std::uint32_t{h[6]} << 16) |
                           (std::uint32_t{h[7]} << 8) | h[8];
    check(out.size() - pos - 9 >= length, "partial frame in the output");
    check(type <= NGHTTP2_CONTINUATION && type != NGHTTP2_PUSH_PROMISE, "frame type the server must not send");
    if (first) check(type == NGHTTP2_SETTINGS && stream == 0, "output does not begin with SETTINGS");
    first = false;
    if (type == NGHTTP2_HEADERS || type == NGHTTP2_CONTINUATION) {
      check(stream % 2 == 1, "headers on a stream the client did not open");
      check(type == NGHTTP2_CONTINUATION || !(flags & (NGHTTP2_FLAG_PADDED | NGHTTP2_FLAG_PRIORITY)),
            "server headers with padding or priority");
      responses.block(out.substr(pos + 9, length), flags & NGHTTP2_FLAG_END_HEADERS);
    }
    pos += 9 + length;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  std::uint8_t options = data[0];
  std::string_view input(reinterpret_cast<const char*>(data + 3), size - 3);
  std::size_t split = ((std::size_t{data[1]} | (std::size_t{data[2]} << 8))) % (input.size() + 1);

  HandedRequests pool;
  orvane::hub::Http2Connection connection(orvane::fuzz::fake_route_table());
  std::string sent, out;
  // What the session sends: everything the engine produces while it wants to
  // write, each produce() bringing about the output bound at most.
  auto send = [&] {
    for (int i = 0; i < 64; ++i) {
      check(out.size() < orvane::hub::kOutputLimit + 2 * 16393, "output past its bound");
      sent += out;
      out.clear();
      if (!connection.want_write()) return;
      connection.produce(out);
    }
  };
  // Open while the engine wants to read or to write: a connection error ends both.
  auto open = [&] { return connection.want_read() || connection.want_write(); };
  connection.receive(orvane::hub::kHttp2Preface, out);
  check(connection.want_read(), "the client preface is refused");
  send();
  for (std::string_view piece : {input.substr(0, split), input.substr(split)}) {
    if (!connection.want_read()) break;
    connection.receive(piece, out);
    pool.take(connection);
    send();
    if (options & kExpire) {
      connection.expire(std::chrono::steady_clock::now() + 2 * orvane::hub::kHttp2StartBodyTime, out);
      check(!connection.deadline() || !open(), "an overdue body kept its place");
      send();
    }
    if (!(options & kCompleteLate)) {
      pool.complete_all(connection, options & kDropSome, out);
      connection.produce(out);
      send();
    }
  }
  pool.complete_all(connection, options & kDropSome, out);
  connection.produce(out);
  send();
  check_frames(sent);
  return 0;
}
