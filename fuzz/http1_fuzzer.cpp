// Fuzzes one HTTP/1 connection: request bytes in, reply bytes out, no socket.
// The first input byte holds options, the next two a split point; the rest is
// what the client sends. Options can blow the input up past the head limits
// (a long target, many header fields, a huge field) so the limit replies are
// reached, can append an endless tail (a chunk-size line or trailer section
// that never ends, after a chunked prefix), and can end the input with the
// client's end of stream. The engine hands requests off as the service's does:
// each reply comes back through complete(), so suspend and resume are run.
//
// Checked: every reply is a status line of a status this server sends with its
// reason phrase, headers, and exactly content-length body bytes (none for the
// 405 or 403 reply to a HEAD); a reply to a
// faulty head (no content-type, content-length 0, status 400/414/431) is the
// last one and the connection is closing; the bytes fed whole and fed in two
// pieces give the same replies (up to the head fault that ends them); fed in
// small pieces while the engine reads, the bytes it keeps unparsed stay under
// the head limit (or the chunked framing limits) and one piece.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "service/hub/http/http1_connection.hpp"
#include "service/hub/routes/reply.hpp"

namespace {

using orvane::fuzz::check;

enum Option : std::uint8_t {
  kEndOfStream = 8,    // receive_eof after the bytes
  kInflate = 0xF0,     // all four high bits: inflate as the low bits say
  kLongTarget = 1,     // 65600 bytes inserted after the first " /"
  kManyFields = 2,     // 101 header fields inserted after the first line
  kHugeField = 4,      // one 420000-byte header field inserted after the first line
  kTailMask = 0xF0,
  kEndlessTail = 0xE0,  // high bits 1110: 300000 bytes of 'a' appended
};

// Inflated inputs are slow to run, so only one option byte in sixteen asks for it.
std::string inflate(std::string request, std::uint8_t options) {
  if ((options & kTailMask) == kEndlessTail) return request + std::string(300000, 'a');
  if ((options & kInflate) != kInflate) return request;
  if (options & kLongTarget) {
    std::size_t at = request.find(" /");
    if (at != std::string::npos) request.insert(at + 2, std::string(65600, 'a'));
  }
  std::size_t line_end = request.find("\r\n");
  if (line_end != std::string::npos) {
    std::string fields;
    if (options & kManyFields) {
      for (int i = 0; i < 101; ++i) fields += "x-" + std::to_string(i) + ": v\r\n";
    }
    if (options & kHugeField) fields += "x-big: " + std::string(420000, 'b') + "\r\n";
    request.insert(line_end + 2, fields);
  }
  return request;
}

struct Parsed {
  std::uint16_t status;
  bool head_fault;
  std::size_t begin, end;  // the reply's bytes in the output
};

// Splits `out` into replies, checking each; the date value is blanked in place
// so that outputs taken at different times compare equal.
std::vector<Parsed> parse_replies(std::string& out) {
  std::vector<Parsed> replies;
  std::size_t pos = 0;
  while (pos < out.size()) {
    std::string_view rest = std::string_view(out).substr(pos);
    check(rest.starts_with("HTTP/1.1 ") && rest.size() >= 13, "reply without a status line", rest.substr(0, 64));
    std::uint16_t status = 0;
    auto [p, ec] = std::from_chars(rest.data() + 9, rest.data() + 12, status);
    check(ec == std::errc() && p == rest.data() + 12 && rest[12] == ' ', "malformed status code", rest.substr(0, 64));
    std::string_view reason = orvane::hub::reason_phrase(status);
    check(!reason.empty(), "status the server never sends", rest.substr(0, 64));
    std::string_view line_tail = rest.substr(13);
    check(line_tail.starts_with(reason) && line_tail.substr(reason.size()).starts_with("\r\n"),
          "reason phrase does not match the status", rest.substr(0, 64));
    std::size_t head_end = rest.find("\r\n\r\n");
    check(head_end != std::string_view::npos, "reply head not terminated", rest.substr(0, 64));
    std::size_t fields_at = 13 + reason.size() + 2;
    std::string_view fields = fields_at <= head_end + 2 ? rest.substr(fields_at, head_end + 2 - fields_at) : "";

    if (status == 100) {
      check(fields.empty(), "interim reply with header fields");
      replies.push_back({status, false, pos, pos + head_end + 4});
      pos += head_end + 4;
      continue;
    }
    bool has_type = false, has_date = false;
    std::size_t length = 0;
    bool has_length = false;
    std::size_t at = 0;
    while (at < fields.size()) {
      std::size_t eol = fields.find("\r\n", at);
      std::string_view field = fields.substr(at, eol - at);
      if (field.starts_with("content-type: ")) {
        std::string_view type = field.substr(14);
        check(type == orvane::hub::kTextUtf8 || type == orvane::hub::kTextPlain, "unexpected content type", field);
        has_type = true;
      } else if (field.starts_with("content-length: ")) {
        std::string_view digits = field.substr(16);
        auto [q, e] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
        check(e == std::errc() && q == digits.data() + digits.size(), "malformed content-length", field);
        has_length = true;
      } else if (field.starts_with("date: ")) {
        check(field.size() == 6 + 29 && field.ends_with(" GMT"), "malformed date", field);
        out.replace(pos + fields_at + at + 6, 29, 29, '-');
        has_date = true;
      } else {
        check(false, "unexpected reply header", field);
      }
      at = eol + 2;
    }
    check(has_length && has_date, "reply lacks content-length or date", rest.substr(0, 128));
    bool head_fault = !has_type;
    if (head_fault) {
      check(length == 0 && (status == 400 || status == 414 || status == 431), "malformed head-fault reply",
            rest.substr(0, 128));
    }
    // A reply to HEAD (a 405, or the 403 of a foreign request) keeps its
    // content-length and has no body bytes: what follows is the next reply.
    std::string_view after = rest.substr(head_end + 4);
    bool bodiless = (status == 405 || status == 403) && length > 0 && (after.empty() || after.starts_with("HTTP/1.1 "));
    if (bodiless) length = 0;
    check(head_end + 4 + length <= rest.size(), "reply body shorter than its content-length", rest.substr(0, 128));
    replies.push_back({status, head_fault, pos, pos + head_end + 4 + length});
    pos += head_end + 4 + length;
  }
  return replies;
}

// The final replies (status and bytes): whether a 100 Continue goes out depends
// on whether the body had arrived with the head, which the split decides.
std::vector<std::string> final_replies(const std::string& out, const std::vector<Parsed>& replies) {
  std::vector<std::string> kept;
  for (const Parsed& r : replies) {
    if (r.status != 100) kept.push_back(out.substr(r.begin, r.end - r.begin));
  }
  return kept;
}

bool is_head_fault(const std::string& reply) { return reply.find("content-type: ") == std::string::npos; }

// A connection as the session drives it: each request handed off is routed
// and its reply brought back before the output is taken, and the output is
// taken as a session that sends at once would (the engine holds later replies
// back at the output bound until produce() is called with the output sent).
struct Driven {
  orvane::hub::Http1Connection connection{orvane::fuzz::fake_route_table()};
  std::string sent, out;

  void settle() {
    for (;;) {
      for (auto& request : connection.take_requests())
        connection.complete(request->id, request->route(orvane::fuzz::fake_route_table()), out);
      if (out.empty() && !connection.want_write()) break;
      sent += out;
      out.clear();
      connection.produce(out);
    }
  }
  void receive(std::string_view bytes) {
    connection.receive(bytes, out);
    settle();
  }
  void end() {
    connection.receive_eof(out);
    settle();
  }
};

// Feeds the request in two pieces.
std::string run(std::string_view request, std::size_t split, bool eof, bool& closing) {
  Driven driven;
  driven.receive(request.substr(0, split));
  driven.receive(request.substr(split));
  if (eof) driven.end();
  check(!driven.connection.want_write(), "output held back with nothing in the way");
  check(driven.connection.requests_in_flight() == 0, "a reply never asked for");
  closing = !driven.connection.want_read();
  return driven.sent;
}

// Feeds the request in pieces of `piece` bytes for as long as the engine
// reads, checking what it keeps between pieces.
void run_streamed(std::string_view request, std::size_t piece) {
  using namespace orvane::hub;
  constexpr std::size_t kBound =
      std::max(kHttp1HeadLimit, kHttp1TargetLimit + 64 + kHttp1ChunkLineLimit + kHttp1TrailerLimit);
  Driven driven;
  for (std::size_t at = 0; at < request.size() && driven.connection.want_read(); at += piece) {
    driven.receive(request.substr(at, piece));
    check(driven.connection.buffered_input_for_testing() <= kBound + piece, "unparsed input past its bound",
          std::to_string(driven.connection.buffered_input_for_testing()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  std::uint8_t options = data[0];
  std::size_t split_hint = static_cast<std::size_t>(data[1]) | (static_cast<std::size_t>(data[2]) << 8);
  std::string request = inflate(std::string(reinterpret_cast<const char*>(data + 3), size - 3), options);
  bool eof = options & kEndOfStream;

  bool closing_whole = false, closing_split = false;
  std::string whole = run(request, request.size(), eof, closing_whole);
  std::string split = run(request, split_hint % (request.size() + 1), eof, closing_split);

  run_streamed(request, 1024 + split_hint % 4096);

  std::vector<Parsed> replies = parse_replies(whole);
  std::vector<Parsed> split_replies = parse_replies(split);
  for (std::size_t i = 0; i < replies.size(); ++i) {
    if (replies[i].head_fault) {
      check(i + 1 == replies.size(), "reply after a head-fault reply");
      check(closing_whole, "connection stays open after a head-fault reply");
    }
  }
  if (eof) check(closing_whole && closing_split, "connection stays open after the end of stream");
  // Split bytes give the same replies, but for the head fault that ends the
  // connection. A head whose first piece was incomplete is parsed again only
  // once its end (or the limit) has arrived: fed whole, a faulty head may be
  // answered at once and fed split not yet; and a head with two faults (a bad
  // byte in an over-long target) may get the other fault's status.
  std::vector<std::string> whole_final = final_replies(whole, replies);
  std::vector<std::string> split_final = final_replies(split, split_replies);
  auto strip_fault = [](std::vector<std::string>& v) {
    if (!v.empty() && is_head_fault(v.back())) v.pop_back();
  };
  bool whole_fault = !whole_final.empty() && is_head_fault(whole_final.back());
  bool split_fault = !split_final.empty() && is_head_fault(split_final.back());
  strip_fault(whole_final);
  strip_fault(split_final);
  bool same = whole_final == split_final && (whole_fault || !split_fault) &&
              (closing_whole == closing_split || whole_fault);
  check(same, "split input gives other replies", whole + "\n----\n" + split);
  return 0;
}
