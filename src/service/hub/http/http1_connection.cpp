#include "service/hub/http/http1_connection.hpp"

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "service/hub/ascii.hpp"
#include "service/hub/http/http_date.hpp"
#include "service/hub/routes/router.hpp"

namespace orvane::hub {

namespace http = boost::beast::http;
using boost::beast::error_code;
using boost::beast::string_view;

namespace {

void append_number(std::string& out, std::size_t value) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

void append_status_line(std::string& out, std::uint16_t status) {
  out += "HTTP/1.1 ";
  append_number(out, status);
  out += ' ';
  out += reason_phrase(status);
  out += "\r\n";
}

// The head of `reply`: for a reply to a HEAD request, all that is sent.
void append_reply_head(std::string& out, const Reply& reply) {
  append_status_line(out, reply.status);
  out += "content-type: ";
  out += reply.content_type;
  out += "\r\ncontent-length: ";
  append_number(out, reply.body_bytes().size());
  out += "\r\ndate: ";
  out += current_http_date();
  out += "\r\n\r\n";
}

// The HTTP layer's own reply to a request head it cannot accept.
void append_head_fault(std::string& out, std::uint16_t status) {
  append_status_line(out, status);
  out += "content-length: 0\r\ndate: ";
  out += current_http_date();
  out += "\r\n\r\n";
}

// Room on a request line for what frames its target: the method, two spaces
// and "HTTP/1.1\r" (11 bytes), leaving 19 for the method. A line still without
// its end this far past the target limit gets its 414 at once instead of being
// buffered to the head limit: its target is over the limit unless its method
// is longer than any a route takes.
constexpr std::size_t kRequestLineFrame = 32;

// What the body bytes of the current request are for.
enum class BodyMode { Collect, Discard };

// How far a request head has come, or which of its limits it broke.
enum class HeadProgress : std::uint8_t {
  RequestLine,    // its request line is arriving
  Fields,         // the line is in: its fields are arriving
  TargetTooLong,  // the target is over kHttp1TargetLimit
  TooManyFields,  // the head has more than kHttp1FieldLimit fields
};

// A request parser that keeps only what routing needs (method, target and three
// header values) and counts the header fields.
class RequestParser final : public http::basic_parser<true> {
 public:
  RequestParser() {
    header_limit(static_cast<std::uint32_t>(kHttp1HeadLimit));
    // Beast's own limit is off: a collected body is held to kStartBodyLimit
    // below, and a skipped one is read through whatever its length.
    body_limit((std::numeric_limits<std::uint64_t>::max)());
    eager(false);
  }

  OwnedRequestHead head;
  HeadProgress progress = HeadProgress::RequestLine;
  // What two fields said, whenever they came.
  bool expects_continue = false;
  bool has_transfer_encoding = false;
  std::size_t fields = 0;
  int version = 11;  // 10 for HTTP/1.0
  BodyMode mode = BodyMode::Discard;
  std::string* body = nullptr;
  std::uint64_t* progress_count = nullptr;  // raised by the body bytes taken, kept or skipped
  // The bytes handed to the current put(), and where the trailer section of a
  // chunked body begins among them once the last chunk's line is in.
  const char* input_begin = nullptr;
  const char* trailer_begin = nullptr;

 private:
  void on_request_impl(http::verb, string_view method_text, string_view target_text, int version_number,
                       error_code& ec) override {
    if (target_text.size() > kHttp1TargetLimit) {
      progress = HeadProgress::TargetTooLong;
      ec = http::error::bad_target;
      return;
    }
    progress = HeadProgress::Fields;
    version = version_number;
    head.method.assign(method_text.data(), method_text.size());
    head.target.assign(target_text.data(), target_text.size());
  }
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(http::field name, string_view, string_view value, error_code& ec) override {
    if (++fields > kHttp1FieldLimit) {
      progress = HeadProgress::TooManyFields;
      ec = http::error::header_limit;
      return;
    }
    switch (name) {
      case http::field::content_type: head.add_content_type(std::string_view(value.data(), value.size())); break;
      case http::field::host: head.hosts.emplace_back(value.data(), value.size()); break;
      case http::field::origin: head.has_origin = true; break;
      case http::field::transfer_encoding: has_transfer_encoding = true; break;
      case http::field::expect:
        if (equals_ignoring_ascii_case(std::string_view(value.data(), value.size()), "100-continue")) expects_continue = true;
        break;
      default: break;
    }
  }
  void on_header_impl(error_code& ec) override {
    // A request body framed by a coding other than chunked has no length.
    if (has_transfer_encoding && !chunked()) ec = http::error::bad_transfer_encoding;
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view data, error_code& ec) override { return collect(data, ec); }
  // A chunk-size line over its limits fails whole as it would have failed
  // unfinished (chunk_framing_fault); then a chunk that would take a collected
  // body over the limit fails at its size line, before any of its bytes is read.
  void on_chunk_header_impl(std::uint64_t size, string_view extension, error_code& ec) override {
    const char* digits = extension.data();
    while (digits > input_begin && is_hex_digit(digits[-1])) --digits;
    std::size_t line = static_cast<std::size_t>(extension.data() - digits) + extension.size() + 2;
    if (line > kHttp1ChunkLineLimit) {
      ec = http::error::bad_chunk;
    } else if (extension.size() > kHttp1ChunkExtensionLimit) {
      ec = http::error::bad_chunk_extension;
    } else if (mode == BodyMode::Collect && size > kStartBodyLimit - body->size()) {
      ec = http::error::body_limit;
    }
    if (size == 0) trailer_begin = extension.data() + extension.size() + 2;
  }
  static bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }
  std::size_t on_chunk_body_impl(std::uint64_t, string_view data, error_code& ec) override { return collect(data, ec); }

  // Keeps the bytes of a body being collected, up to kStartBodyLimit; drops
  // those of a body being skipped.
  std::size_t collect(string_view data, error_code& ec) {
    *progress_count += data.size();
    if (mode == BodyMode::Collect) {
      if (data.size() > kStartBodyLimit - body->size()) {
        ec = http::error::body_limit;
        return 0;
      }
      body->append(data.data(), data.size());
    }
    return data.size();
  }
  void on_finish_impl(error_code&) override {}
};

// The fault of a chunked body whose framing is unfinished in `rest`, the bytes
// the parser left: a chunk-size line (after the CRLF that ends the chunk before
// it) longer than kHttp1ChunkLineLimit, or, once the last chunk's line is in, a
// trailer section longer than kHttp1TrailerLimit. The parser finds no other
// reason to keep bytes of a body, so these bound what a body keeps unconsumed.
std::optional<error_code> chunk_framing_fault(std::string_view rest) {
  if (rest.starts_with("\r\n")) rest.remove_prefix(2);
  std::size_t eol = rest.find('\n');
  if (eol == std::string_view::npos) {
    if (rest.size() > kHttp1ChunkLineLimit) return error_code(http::error::bad_chunk);
  } else if (rest.size() - eol - 1 > kHttp1TrailerLimit) {
    return error_code(http::error::header_limit);
  }
  return std::nullopt;
}

// A whole trailer section over kHttp1TrailerLimit: `end` is where the parser
// stopped, at the end of the section. Whatever fails unfinished fails whole, so
// how the bytes arrive changes no reply.
bool trailer_too_long(const char* trailer_begin, const char* end) {
  return trailer_begin && static_cast<std::size_t>(end - trailer_begin) > kHttp1TrailerLimit;
}

// How a failure while reading a body is described to the client.
std::string body_failure_description(const error_code& ec) {
  std::string text = "error reading a body from connection";
  if (ec == http::error::partial_message) {
    text += ": end of file before message length reached";
  } else if (ec == http::error::bad_chunk || ec == http::error::bad_chunk_extension) {
    text += ": Invalid chunk size line: missing size digit";
  } else if (ec == http::error::body_limit) {
    return std::string(kBodyLimitFailure);
  } else {
    text += ": " + ec.message();
  }
  return text;
}

}  // namespace

struct Http1Connection::Impl {
  Impl(const RouteTable& t, PendingRequests& handed_off, std::uint64_t& progress_count)
      : table(t), handed(handed_off), progress(progress_count) {}

  // Where the connection stands with its current request.
  enum class Phase : std::uint8_t {
    Head,       // a request head is arriving, or none has begun
    Body,       // a body is arriving: the start route's collected, any other skipped
    HeadReply,  // suspended on a request handed off at its head
    BodyReply,  // suspended on a request handed off with its body
    Closing,    // closing once `out` is written; later input is ignored
    Done,       // as Closing, after a whole request that asked for it, with no input unread
  };

  const RouteTable& table;
  PendingRequests& handed;
  std::uint64_t& progress;  // the connection's, which outlives this state
  Phase phase = Phase::Head;
  std::optional<RequestParser> parser;
  std::string pending;  // received bytes not yet consumed by the parser
  std::string body;     // the start route's body being collected
  RequestHead head;
  RouteMatch match;  // the route that took the current request's head
  // What the current request's head said, for the rest of its exchange.
  bool keep_alive = true;
  bool head_request = false;       // HEAD: the reply goes without its body bytes
  bool continue_awaited = false;   // 100-continue asked for by an HTTP/1.1 client
  // A reply whose body went past the output bound, and how much of the body is
  // out; later input waits while it is being sent.
  std::optional<Reply> streaming;
  std::size_t streamed = 0;
  // Parsing stopped at the output bound, input kept: a pause of the head or
  // the body phase, which it resumes where it stood.
  bool parked = false;
  // The input ended while suspended or parked, and its end is taken once
  // the engine goes on: an event kept for later, beside any phase.
  bool eof_while_suspended = false;

  bool suspended() const { return phase == Phase::HeadReply || phase == Phase::BodyReply; }
  bool closing() const { return phase == Phase::Closing || phase == Phase::Done; }

  // Appends a reply, its body piecewise when it would take `out` past the
  // output bound.
  void emit(std::string& out, Reply&& reply, bool with_body = true) {
    append_reply_head(out, reply);
    if (!with_body) {
      ++progress;
      return;
    }
    std::string_view bytes = reply.body_bytes();
    if (out.size() + bytes.size() <= kOutputLimit) {
      out += bytes;
      progress += bytes.size() + 1;
      return;
    }
    streaming.emplace(std::move(reply));
    streamed = 0;
    stream_body(out);
  }

  // Appends as much of the held body as the output bound leaves room for.
  void stream_body(std::string& out) {
    std::string_view bytes = streaming->body_bytes().substr(streamed);
    std::size_t room = out.size() < kOutputLimit ? kOutputLimit - out.size() : 0;
    std::size_t piece = std::min(room, bytes.size());
    out.append(bytes.substr(0, piece));
    streamed += piece;
    progress += piece;
    if (piece == bytes.size()) {
      streaming.reset();
      ++progress;
    }
  }

  // Whether replies stop here for now: more would take `out` past the bound.
  static bool full(const std::string& out) { return out.size() >= kOutputLimit; }

  void begin_request() {
    parser.emplace();
    parser->progress_count = &progress;
    body.clear();
    match = {};
  }

  void finish_request() {
    parser.reset();
    match = {};
    phase = keep_alive ? Phase::Head : Phase::Done;
  }

  // Input after the last request: the peer's side is to be drained.
  void unread_input() {
    if (phase == Phase::Done) phase = Phase::Closing;
  }

  // Consumes bytes from `in`; returns how many.
  std::size_t step(std::string_view in, std::string& out, bool& progress) {
    progress = false;
    if (closing()) return in.size();
    if (!parser) {
      // A request begins with its first byte; between requests there is none.
      if (in.empty()) return 0;
      begin_request();
    }
    error_code ec;
    parser->input_begin = in.data();
    std::size_t used = parser->put(boost::asio::const_buffer(in.data(), in.size()), ec);
    if (phase == Phase::Body && parser->chunked()) {
      if (ec == http::error::need_more) {
        if (auto fault = chunk_framing_fault(in.substr(used))) {
          on_body_progress(*fault, out);
          return in.size();
        }
      } else if (!ec && parser->is_done() && trailer_too_long(parser->trailer_begin, in.data() + used)) {
        ec = http::error::header_limit;
      }
    }
    if (ec == http::error::need_more) {
      // A request line that has outgrown the target limit cannot get shorter.
      constexpr std::size_t kLineLimit = kHttp1TargetLimit + kRequestLineFrame;
      if (phase == Phase::Head && parser->progress == HeadProgress::RequestLine && in.size() > kLineLimit &&
          in.substr(0, kLineLimit).find('\n') == std::string_view::npos) {
        append_head_fault(out, 414);
        phase = Phase::Closing;
        return in.size();
      }
      return used;
    }
    progress = true;
    if (phase == Phase::Head) {
      on_head(ec, out);
    } else {
      on_body_progress(ec, out);
    }
    return used;
  }

  void on_head(const error_code& ec, std::string& out) {
    if (ec) {
      std::uint16_t status = 400;
      if (parser->progress == HeadProgress::TargetTooLong) status = 414;
      else if (parser->progress == HeadProgress::TooManyFields || ec == http::error::header_limit) status = 431;
      append_head_fault(out, status);
      phase = Phase::Closing;
      return;
    }
    keep_alive = parser->keep_alive();
    head = parser->head.view();
    // A reply to HEAD carries the head it would have, without the body bytes.
    head_request = head.method == "HEAD";
    // An HTTP/1.0 client gets no interim reply; its body is read as usual.
    continue_awaited = parser->expects_continue && parser->version >= 11;
    HeadRouting routing = route_head(table, head);
    if (routing.reply) return on_head_reply(std::move(*routing.reply), out);
    match = routing.match;
    if (match.reads_body()) return on_body_wanted(out);
    if (!runs_inline(match)) return hand_off(Phase::HeadReply);
    on_head_reply(run_route(table, match, head), out);
  }

  // Suspends on the request, handed off at its head or with its body (`reply`
  // says which reply is then awaited).
  void hand_off(Phase reply) {
    auto request = std::make_unique<PendingRequest>();
    request->head = parser->head;
    request->match = match;
    if (reply == Phase::BodyReply) {
      request->body = std::move(body);
      body = std::string();
    }
    phase = reply;
    handed.push_back(std::move(request));
  }

  // Goes on with a request answered without its body being read: the reply
  // decided at the head, or that of a route that reads no body.
  void on_head_reply(Reply&& reply, std::string& out) {
    parser->eager(true);
    emit(out, std::move(reply), !head_request);
    if (parser->is_done()) {
      finish_request();
    } else {
      // Skip the body, unless the client is waiting for a 100 Continue that
      // will never come.
      parser->mode = BodyMode::Discard;
      phase = continue_awaited ? Phase::Closing : Phase::Body;
    }
  }

  // Goes on with a request whose route reads the body. A body declared over
  // the limit is refused at once: none of it is read, and no 100 Continue
  // invites it.
  void on_body_wanted(std::string& out) {
    parser->eager(true);
    parser->mode = BodyMode::Collect;
    parser->body = &body;
    if (auto length = parser->content_length(); length && *length > kStartBodyLimit) {
      on_body_progress(http::error::body_limit, out);
      return;
    }
    if (parser->is_done()) {
      complete_body(out);
    } else {
      if (continue_awaited) out += "HTTP/1.1 100 Continue\r\n\r\n";
      phase = Phase::Body;
    }
  }

  void on_body_progress(const error_code& ec, std::string& out) {
    if (ec) {
      if (parser->mode == BodyMode::Collect)
        emit(out, reply_to_failed_body(table, match, head, body_failure_description(ec)));
      phase = Phase::Closing;
      return;
    }
    if (parser->is_done()) {
      if (parser->mode == BodyMode::Collect) {
        complete_body(out);
      } else {
        finish_request();
      }
    }
  }

  void complete_body(std::string& out) {
    if (!runs_inline(match)) return hand_off(Phase::BodyReply);
    emit(out, run_route(table, match, head, RouteBody::received(std::move(body))));
    body = std::string();
    finish_request();
  }

  void complete(Reply&& reply, std::string& out) {
    // Either goes on to the phase that follows the reply.
    if (phase == Phase::HeadReply) {
      on_head_reply(std::move(reply), out);
    } else if (phase == Phase::BodyReply) {
      emit(out, std::move(reply));
      finish_request();
    }
    if (closing()) {
      if (!pending.empty()) unread_input();
      pending.clear();
      return;
    }
    resume(out);
  }

  // Goes on with what arrived while the engine was suspended or parked,
  // which may hand off the next request.
  void resume(std::string& out) {
    if (suspended() || streaming || full(out)) return;
    parked = false;
    if (!pending.empty()) receive({}, out);
    if (!suspended() && !parked && std::exchange(eof_while_suspended, false)) receive_eof(out);
  }

  // Sends on a held body, then goes on with the input kept meanwhile.
  void produce(std::string& out) {
    if (streaming) stream_body(out);
    if (closing()) return;
    resume(out);
  }

  void receive(std::string_view data, std::string& out) {
    if (closing()) return;
    if (suspended() || parked || streaming) {
      pending.append(data);
      return;
    }
    std::string_view in = data;
    bool buffered = !pending.empty();
    if (buffered) {
      pending.append(data);
      in = pending;
    }
    std::size_t offset = 0;
    for (;;) {
      bool progress = false;
      std::size_t used = step(in.substr(offset), out, progress);
      offset += used;
      if (closing()) {
        if (offset < in.size()) unread_input();
        pending.clear();
        return;
      }
      if (suspended()) break;  // the rest waits for complete()
      if (streaming || (full(out) && phase == Phase::Head && offset < in.size())) {
        parked = true;  // the rest waits for produce()
        break;
      }
      if (!progress && used == 0) break;
      // With the input all taken, another step has nothing to find: no request
      // is in progress (the last one was just answered), or a body waits for
      // more.
      if (offset == in.size() && (!progress || !parser || phase == Phase::Body)) break;
    }
    if (buffered) {
      pending.erase(0, offset);
    } else {
      pending.assign(in.substr(offset));
    }
    // An idle connection keeps no memory from an earlier large request.
    if (pending.empty() && pending.capacity() > kKeepCapacity) pending = std::string();
  }

  static constexpr std::size_t kKeepCapacity = 16384;

  void receive_eof(std::string& out) {
    if (suspended() || parked || streaming) {
      eof_while_suspended = true;
      return;
    }
    if (phase == Phase::Body && parser && parser->mode == BodyMode::Collect) {
      error_code ec;
      parser->put_eof(ec);
      if (!ec) ec = http::error::partial_message;
      on_body_progress(ec, out);
    }
    // After a whole request that asked for the close, the end changes nothing.
    if (!closing()) phase = Phase::Closing;
  }
};

Http1Connection::Http1Connection(const RouteTable& table) : table_(table) {}
Http1Connection::~Http1Connection() = default;

void Http1Connection::receive(std::string_view data, std::string& out) {
  if (!impl_) {
    // A request begins with its first byte; after the end of the input, none does.
    if (data.empty() || ended_) return;
    impl_ = std::make_unique<Impl>(table_, handed_, progress_);
  }
  impl_->receive(data, out);
  release_if_idle();
}

void Http1Connection::receive_eof(std::string& out) {
  if (impl_) {
    impl_->receive_eof(out);
  } else {
    ended_ = true;
  }
}

void Http1Connection::complete(std::int32_t, Reply reply, std::string& out) {
  impl_->complete(std::move(reply), out);
  release_if_idle();
}

void Http1Connection::produce(std::string& out) {
  if (!more_output_) return;
  impl_->produce(out);
  release_if_idle();
}

void Http1Connection::release_if_idle() {
  more_output_ = impl_->streaming || impl_->parked;
  if (impl_->phase == Impl::Phase::Head && !impl_->parser && impl_->pending.empty() && !impl_->streaming &&
      !impl_->parked) {
    impl_.reset();
  }
}

bool Http1Connection::want_read() const {
  if (!impl_) return !ended_;
  return !impl_->closing() && !impl_->suspended() && !impl_->parked && !impl_->streaming;
}

Activity Http1Connection::activity() const {
  if (!impl_) return Activity::Idle;
  if (impl_->suspended()) return Activity::Busy;
  // A body held by reference, or input parked behind output the peer has
  // not read yet: the peer holds the replies back.
  if (impl_->streaming || impl_->parked) return Activity::Sending;
  if (impl_->closing()) return Activity::Busy;
  if (impl_->phase == Impl::Phase::Body) return Activity::Body;
  return impl_->parser || !impl_->pending.empty() ? Activity::Head : Activity::Idle;
}

std::size_t Http1Connection::requests_in_flight() const {
  return impl_ && impl_->suspended() ? 1 : 0;
}

std::size_t Http1Connection::output_held() const {
  return impl_ && impl_->streaming ? impl_->streaming->body_bytes().size() - impl_->streamed : 0;
}

std::size_t Http1Connection::buffered_input_for_testing() const { return impl_ ? impl_->pending.size() : 0; }

bool Http1Connection::closes_cleanly() const {
  return impl_ && impl_->phase == Impl::Phase::Done && !impl_->streaming;
}

}  // namespace orvane::hub
