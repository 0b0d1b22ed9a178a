#include "service/hub/http/http2_connection.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <utility>

#include "service/hub/fatal.hpp"
#include "service/hub/http/block_cache.hpp"
#include "service/hub/http/http1_connection.hpp"
#include "service/hub/http/http2_stream_table.hpp"
#include "service/hub/http/http_date.hpp"

namespace orvane::hub {

Http2BodyBudget& http2_body_budget() {
  static Http2BodyBudget* const budget = new Http2BodyBudget(kHttp2BodyStreamsTotal);
  return *budget;
}

namespace {

using http2::ClosedStreams;
using http2::Phase;
using http2::Stream;

// Storage of a stream's request head kept once it has been answered; a head
// holding more (a long :path, many host fields) is freed then.
constexpr std::size_t kKeptHeadBytes = 4096;

std::size_t head_storage(const OwnedRequestHead& head) {
  std::size_t bytes = head.method.capacity() + head.target.capacity() + head.hosts.capacity() * sizeof(std::string);
  for (const std::string& host : head.hosts) bytes += host.capacity();
  return bytes;
}

// An upload that nobody reads is stopped (RST_STREAM NO_ERROR, once the reply is
// out) when it has brought this much: a short body is cheaper to let finish,
// and until it does the stream stays open, so nghttp2 still checks its frames.
constexpr std::size_t kUploadDrainLimit = 16384;

std::string_view view(const std::uint8_t* p, std::size_t n) { return {reinterpret_cast<const char*>(p), n}; }

// Whether a reply field's value outlives the session (a literal, a content
// type of the route table), so that nghttp2 need not copy it.
enum class ValueLife : std::uint8_t { Copied, Lasting };

// A reply header field. Names are lowercase literals that outlive the session,
// so nghttp2 neither copies nor lowercases them again.
nghttp2_nv header(std::string_view name, std::string_view value, ValueLife life = ValueLife::Copied) {
  const bool lasting = life == ValueLife::Lasting;
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    static_cast<std::uint8_t>(NGHTTP2_NV_FLAG_NO_COPY_NAME |
                                              (lasting ? NGHTTP2_NV_FLAG_NO_COPY_VALUE : NGHTTP2_NV_FLAG_NONE))};
}

Http2FrameHead unpack(const std::array<std::uint8_t, 9>& b) {
  return Http2FrameHead{(std::size_t{b[0]} << 16) | (std::size_t{b[1]} << 8) | b[2], b[3], b[4],
                   static_cast<std::int32_t>(((std::uint32_t{b[5]} & 0x7F) << 24) | (std::uint32_t{b[6]} << 16) |
                                             (std::uint32_t{b[7]} << 8) | b[8])};
}

// nghttp2 calls that can fail only when memory runs out or when this engine
// misuses them, which it rules out (one reply per stream, valid settings).
void check_submit(int rv, std::string_view what) {
  if (rv != 0) fatal(std::string(what) + ": " + nghttp2_strerror(rv));
}

}  // namespace

struct Http2Connection::Impl {
  Impl(const RouteTable& t, Http2BodyBudget& b) : table(t), budget(b) {}
  // Deleting a session reports no stream closes: the table frees what is
  // still open.
  ~Impl() {
    if (session) nghttp2_session_del(session);
  }

  const RouteTable& table;
  PendingRequests handed;  // handed off, not yet taken
  Http2BodyBudget& budget;
  std::size_t body_streams = 0;  // streams collecting a body
  std::size_t collected = 0;     // the bytes of their bodies
  BlockCache memory;  // the session's own allocations
  nghttp2_session* session = nullptr;
  std::size_t outstanding = 0;
  bool stopped = false;  // the input ended, or failed: nothing more is read
  http2::StreamTable streams;
  ClosedStreams closed;
  Stream* receiving = nullptr;  // the stream whose header block is being received

  // What the session's questions (activity, progress, output_held) are
  // answered from, kept as the streams change so that asking costs nothing.
  std::size_t unended = 0;       // open streams whose client side has not ended
  std::size_t owed = 0;          // streams with a reply submitted and not all sent
  std::size_t owed_bytes = 0;    // the body bytes of those replies not yet given to nghttp2
  std::uint64_t progress_count = 0;
  bool preface_done = false;  // the client's first SETTINGS frame is in
  bool header_block_open = false;      // from a HEADERS frame's header to the end of its block
  bool block_ends_with_frame = false;  // the frame being fed carries END_HEADERS

  void release(Stream* stream) {
    if (receiving == stream) receiving = nullptr;
    if (!stream->remote_ended) --unended;
    if (stream->phase == Phase::Replied) {
      --owed;
      owed_bytes -= stream->unsent;
    }
    stop_collecting(*stream);
    streams.close(stream);
  }

  std::size_t preface_left = kHttp2Preface.size();  // client preface bytes not yet fed
  std::size_t payload_left = 0;                     // of the frame being fed
  std::array<std::uint8_t, 9> frame_head{};
  std::size_t frame_head_have = 0;
  bool error_raised = false;    // a connection error raised here: later input is ignored

  // Input not yet fed because the output had reached kOutputLimit: at most
  // what one receive() brought.
  std::string parked_input;
  Http2FrameGate gate;

  static Impl& self(void* user_data) { return *static_cast<Impl*>(user_data); }

  static Stream* stream_of(nghttp2_session* session, std::int32_t id) {
    return static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, id));
  }

  // The stream a received frame belongs to: most often the one whose header
  // block is being received, which needs no lookup.
  Stream* stream_of_frame(nghttp2_session* session, std::int32_t id) const {
    return receiving && receiving->id == id ? receiving : stream_of(session, id);
  }

  // --- incoming frames, ahead of nghttp2

  // Feeds `data` to nghttp2 piece by piece (the preface, each frame header,
  // each payload), appending what nghttp2 then wants to send; once `out` holds
  // kOutputLimit the rest waits in parked_input. False on a connection error.
  //
  // What nghttp2 queues is taken after a frame once kEmitAfter bytes have been
  // fed since the last time, and at the end: a batch of small requests costs
  // one pass over nghttp2's outbound queues rather than one per frame, and
  // what waits in them meanwhile is the answers to kEmitAfter bytes of input.
  bool receive(std::string_view data, std::string& out) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(data.data());
    std::size_t n = data.size();
    std::size_t fed = 0;  // since the last emit
    auto emit_after_frame = [&] {
      if (fed < kEmitAfter || !nghttp2_session_want_write(session)) return;
      emit(out, kOutputLimit);
      fed = 0;
    };
    while (n > 0 && !error_raised) {
      if (out.size() >= kOutputLimit) {
        parked_input.append(reinterpret_cast<const char*>(p), n);
        break;
      }
      if (preface_left > 0 || payload_left > 0) {
        std::size_t& left = preface_left > 0 ? preface_left : payload_left;
        std::size_t take = std::min(left, n);
        if (prioritized != 0 && depends_on_itself(p, take)) {
          terminate(NGHTTP2_PROTOCOL_ERROR);
          break;
        }
        if (!feed(p, take)) return false;
        left -= take;
        if (payload_left == 0 && block_ends_with_frame) header_block_open = block_ends_with_frame = false;
        p += take;
        n -= take;
        fed += take;
        emit_after_frame();
        continue;
      }
      std::size_t take = std::min(frame_head.size() - frame_head_have, n);
      std::memcpy(frame_head.data() + frame_head_have, p, take);
      frame_head_have += take;
      p += take;
      n -= take;
      if (frame_head_have < frame_head.size()) break;
      frame_head_have = 0;
      Http2FrameHead head = unpack(frame_head);
      if (std::uint32_t error = admit(head)) {
        terminate(error);
        break;
      }
      if (!feed(frame_head.data(), frame_head.size())) return false;
      fed += frame_head.size();
      payload_left = head.length;
      if (head.type == NGHTTP2_HEADERS || head.type == NGHTTP2_CONTINUATION) {
        header_block_open = true;
        block_ends_with_frame = head.flags & NGHTTP2_FLAG_END_HEADERS;
        if (head.length == 0 && block_ends_with_frame) header_block_open = block_ends_with_frame = false;
      }
      // nghttp2 checks a PRIORITY frame's length, and no more.
      if (head.type == NGHTTP2_PRIORITY && head.length == kPriorityLength) {
        prioritized = head.stream_id;
        dependency_have = 0;
      }
      // A frame without payload is complete with its header.
      if (head.length == 0) emit_after_frame();
    }
    if (nghttp2_session_want_write(session)) emit(out, kOutputLimit);
    return true;
  }

  static constexpr std::size_t kEmitAfter = 1024;

  // PRIORITY frames: with no dependency tree kept, nghttp2 reads nothing of
  // them but their length, so the two faults that make one a connection error
  // are found here: one on stream 0 (admit), and a stream made to depend on
  // itself, read from the payload before nghttp2 is fed it.
  static constexpr std::size_t kPriorityLength = 5;
  std::int32_t prioritized = 0;  // the stream of the PRIORITY frame whose dependency is being read
  std::array<std::uint8_t, 4> dependency{};
  std::size_t dependency_have = 0;

  // Takes the next payload bytes of a PRIORITY frame; true once its
  // dependency is in and names the frame's own stream.
  bool depends_on_itself(const std::uint8_t* p, std::size_t n) {
    std::size_t take = std::min(dependency.size() - dependency_have, n);
    std::memcpy(dependency.data() + dependency_have, p, take);
    dependency_have += take;
    if (dependency_have < dependency.size()) return false;
    std::int32_t on = static_cast<std::int32_t>(((std::uint32_t{dependency[0]} & 0x7F) << 24) |
                                                (std::uint32_t{dependency[1]} << 16) |
                                                (std::uint32_t{dependency[2]} << 8) | dependency[3]);
    return on == std::exchange(prioritized, 0);
  }

  // Takes up the parked input, while the output is below kOutputLimit.
  bool resume(std::string& out) {
    if (parked_input.empty() || out.size() >= kOutputLimit) return true;
    std::string input = std::move(parked_input);
    parked_input.clear();
    return receive(input, out);
  }

  bool feed(const std::uint8_t* p, std::size_t n) {
    ssize_t rv = nghttp2_session_mem_recv(session, p, n);
    if (rv >= 0) return true;
    // nghttp2's own flood limits (acknowledgements queued, CONTINUATION
    // frames) end the session without a word: say why.
    if (rv == NGHTTP2_ERR_FLOODED || rv == NGHTTP2_ERR_TOO_MANY_CONTINUATIONS) terminate(NGHTTP2_ENHANCE_YOUR_CALM);
    return false;
  }

  // Ends the connection with GOAWAY `error`; later input is ignored.
  void terminate(std::uint32_t error) {
    check_submit(nghttp2_session_terminate_session(session, error), "nghttp2_session_terminate_session");
    error_raised = true;
  }

  // Appends what nghttp2 has to send until `out` holds `limit` bytes (a frame
  // more at most).
  void emit(std::string& out, std::size_t limit) {
    while (out.size() < limit) {
      const std::uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session, &data);
      // Negative only when memory runs out: no callback of this engine fails.
      if (n < 0) fatal(std::string("nghttp2_session_mem_send: ") + nghttp2_strerror(static_cast<int>(n)));
      if (n == 0) return;
      out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
  }

  // The connection error a frame raises ahead of nghttp2 (past a budget, a
  // PRIORITY frame on stream 0, a frame on a closed stream), or 0 to let
  // nghttp2 read the frame (which applies every other rule).
  std::uint32_t admit(const Http2FrameHead& frame) {
    if (!gate.admit(frame)) return NGHTTP2_ENHANCE_YOUR_CALM;
    std::int32_t id = frame.stream_id;
    if (frame.type == NGHTTP2_PRIORITY && id == 0) return NGHTTP2_PROTOCOL_ERROR;
    if (id <= 0 || id % 2 == 0) return 0;  // the connection, or ids the client may not use
    bool ends = (frame.type == NGHTTP2_DATA || frame.type == NGHTTP2_HEADERS) && (frame.flags & NGHTTP2_FLAG_END_STREAM);
    switch (closed.judge(frame.type, ends, id, [this](std::int32_t open_id) { return is_open(open_id); })) {
      case ClosedStreams::Verdict::Pass: return 0;
      case ClosedStreams::Verdict::StreamClosed: return NGHTTP2_STREAM_CLOSED;
      case ClosedStreams::Verdict::ProtocolError: return NGHTTP2_PROTOCOL_ERROR;
    }
    return 0;
  }

  // Open or half-closed: a stream nghttp2 holds and that has left the idle state.
  bool is_open(std::int32_t id) const {
    nghttp2_stream* stream = nghttp2_session_find_stream(session, id);
    if (!stream) return false;
    nghttp2_stream_proto_state state = nghttp2_stream_get_state(stream);
    return state != NGHTTP2_STREAM_STATE_IDLE && state != NGHTTP2_STREAM_STATE_CLOSED;
  }

  // --- nghttp2 callbacks

  static int on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    Impl& impl = self(user_data);
    impl.gate.progress();
    Stream* stream = impl.streams.open(frame->hd.stream_id);
    ++impl.unended;
    impl.receiving = stream;
    nghttp2_session_set_stream_user_data(session, frame->hd.stream_id, stream);
    return 0;
  }

  static int on_header(nghttp2_session* session, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
                       void* user_data) {
    // Every header block (trailers too) counts against the gate's budgets:
    // the announced list size, what its references add, the decoded bytes
    // per second. Past one the connection ends at once: nghttp2 would
    // otherwise decode and check the rest of the block, and indexed
    // references to a large table entry make kilobytes of fields from a byte.
    Impl& impl = self(user_data);
    if (!impl.gate.decoded(namelen + valuelen)) {
      impl.terminate(NGHTTP2_ENHANCE_YOUR_CALM);
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    // Every field of a header block belongs to the stream it began.
    Stream* stream = impl.stream_of_frame(session, frame->hd.stream_id);
    if (!stream || stream->phase != Phase::Head || stream->head_fault) return 0;
    PendingRequest& r = stream->request;
    std::string_view n = view(name, namelen), v = view(value, valuelen);
    // nghttp2 has checked the fields: a pseudo-header field begins with ':'.
    if (n.empty() || n[0] != ':') ++stream->head_fields;
    if (stream->head_fields > kHttp2HeaderFieldLimit) {
      stream->head_fault = 431;
      return 0;
    }
    if (n == ":method") {
      r.head.method = v;
    } else if (n == ":path") {
      if (v.size() > kHttp1TargetLimit) {
        stream->head_fault = 414;
        return 0;
      }
      r.head.target = v;
    } else if (n == ":authority" || n == "host") {
      r.head.hosts.emplace_back(v);
    } else if (n == "content-type") {
      r.head.add_content_type(v);
    } else if (n == "origin") {
      r.head.has_origin = true;
    }
    return 0;
  }

  static int on_data_chunk(nghttp2_session* session, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                           std::size_t len, void* user_data) {
    // Only an accepted start stream keeps its DATA, up to the body limit;
    // every other stream's is dropped.
    if (len > 0) self(user_data).gate.progress();
    self(user_data).progress_count += len;
    if (Stream* stream = stream_of(session, id)) {
      if (stream->phase == Phase::Body && len <= kStartBodyLimit - stream->request.body.size()) {
        self(user_data).keep(*stream, view(data, len));
        return 0;
      }
      if (stream->phase == Phase::Body) self(user_data).refuse_body(*stream);
      stream->dropped += len;
    }
    return 0;
  }

  static int on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
    // The client's preface is complete with its first SETTINGS frame: the
    // connection's first step forward, once. A client that opened its
    // connection before it has a request ranks, at the cap, as one that has
    // done something, ahead of connections still sending their first bytes.
    if (frame->hd.type == NGHTTP2_SETTINGS && !(frame->hd.flags & NGHTTP2_FLAG_ACK) && !self(user_data).preface_done) {
      self(user_data).preface_done = true;
      ++self(user_data).progress_count;
    }
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    // A DATA frame of padding only (an empty one was counted at its header).
    if (frame->hd.type == NGHTTP2_DATA && frame->hd.length > 0 && frame->hd.length == frame->data.padlen &&
        self(user_data).gate.idle_frame()) {
      self(user_data).terminate(NGHTTP2_ENHANCE_YOUR_CALM);
      return 0;
    }
    Stream* stream = self(user_data).stream_of_frame(session, frame->hd.stream_id);
    if (!stream) return 0;
    bool ends = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
    if (ends && !stream->remote_ended) {
      stream->remote_ended = true;
      --self(user_data).unended;
    }
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      self(user_data).route_request_head(*stream);
    } else if (ends && stream->phase == Phase::Body) {
      self(user_data).dispatch(*stream);
    } else if (!ends && stream->phase == Phase::Sent) {
      stop_upload(session, *stream);
    }
    return 0;
  }

  // Asks the client to stop sending a request whose reply is complete, without
  // error, once the upload has outgrown kUploadDrainLimit, and at once for a
  // body over kStartBodyLimit. What it has already sent is dropped.
  static void stop_upload(nghttp2_session* session, const Stream& stream) {
    if (stream.remote_ended || (!stream.over_limit && stream.dropped < kUploadDrainLimit)) return;
    check_submit(nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_NO_ERROR),
                 "nghttp2_submit_rst_stream");
  }

  static int on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
    std::int32_t id = frame->hd.stream_id;
    Impl& impl = self(user_data);
    if (frame->hd.type == NGHTTP2_DATA && frame->hd.length > 0) impl.gate.progress();
    if (frame->hd.type == NGHTTP2_DATA) impl.progress_count += frame->hd.length;
    // Only a reset and the frame ending a reply concern the stream's record.
    if (frame->hd.type == NGHTTP2_RST_STREAM) {
      Stream* stream = stream_of(session, id);
      if (!stream || !stream->remote_ended) self(user_data).closed.reset_by_us(id);
    } else if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
               (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      if (Stream* stream = stream_of(session, id)) {
        if (stream->phase == Phase::Replied) --impl.owed;
        ++impl.progress_count;
        stream->phase = Phase::Sent;
        stop_upload(session, *stream);
      }
    }
    return 0;
  }

  static int on_stream_close(nghttp2_session* session, std::int32_t id, std::uint32_t, void* user_data) {
    if (Stream* stream = stream_of(session, id)) self(user_data).release(stream);
    return 0;
  }

  static ssize_t read_body(nghttp2_session* session, std::int32_t id, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source*, void* user_data) {
    Stream* stream = stream_of(session, id);
    if (!stream) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    std::size_t n = std::min(length, stream->unsent);
    std::memcpy(buf, stream->reply.body_bytes().data() + stream->sent, n);
    stream->sent += n;
    stream->unsent -= n;
    self(user_data).owed_bytes -= n;
    if (stream->unsent == 0) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  // --- routing

  // The header block is in: answer a rejection at once, collect the body of an
  // accepted start stream, and route every other request now.
  void route_request_head(Stream& stream) {
    if (stream.phase != Phase::Head) return;
    if (stream.head_fault) {
      submit_head_fault(stream);
      return;
    }
    stream.head_only = stream.request.head.method == "HEAD";
    HeadRouting routing = route_head(table, stream.request.head.view());
    if (routing.reply) {
      submit(stream, std::move(*routing.reply));
      return;
    }
    stream.request.match = routing.match;
    if (!routing.match.reads_body() || stream.remote_ended) {
      dispatch(stream);
    } else {
      collect(stream);
    }
  }

  // --- start bodies

  // Starts collecting a stream's body, if both budgets have a place for it.
  // Beyond them the stream is refused: the client may send it again later, and
  // nothing of its body is kept meanwhile.
  void collect(Stream& stream) {
    Http2BodyBudget::Lease lease;
    if (body_streams < kHttp2BodyStreams) lease = budget.acquire();
    if (!lease) {
      stream.phase = Phase::Routed;
      check_submit(nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_REFUSED_STREAM),
                   "nghttp2_submit_rst_stream");
      return;
    }
    stream.request.body_lease = std::move(lease);
    stream.phase = Phase::Body;
    stream.body_deadline = std::chrono::steady_clock::now() + kHttp2StartBodyTime;
    ++body_streams;
  }

  // Resets the streams whose body is overdue at `now`: their places go back,
  // and what they still send is dropped.
  void expire(std::chrono::steady_clock::time_point now) {
    for (Stream* stream = streams.first(); stream; stream = stream->next) {
      if (stream->phase != Phase::Body || stream->body_deadline > now) continue;
      stop_collecting(*stream);
      stream->request.body = std::string();
      stream->request.body_lease.reset();
      check_submit(nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_CANCEL),
                   "nghttp2_submit_rst_stream");
    }
  }

  std::optional<std::chrono::steady_clock::time_point> deadline() const {
    std::optional<std::chrono::steady_clock::time_point> earliest;
    for (const Stream* stream = streams.first(); stream; stream = stream->next) {
      if (stream->phase == Phase::Body && (!earliest || stream->body_deadline < *earliest)) earliest = stream->body_deadline;
    }
    return earliest;
  }

  void keep(Stream& stream, std::string_view data) {
    // Grown by doubling, but never past the limit.
    std::string& body = stream.request.body;
    if (body.size() + data.size() > body.capacity()) {
      body.reserve(std::min(kStartBodyLimit, std::max(body.size() + data.size(), 2 * body.capacity())));
    }
    body.append(data);
    collected += data.size();
  }

  // A stream that collected its body leaves the phase: routed with its body,
  // refused, reset or closed.
  void stop_collecting(Stream& stream) {
    if (stream.phase != Phase::Body) return;
    stream.phase = Phase::Routed;
    --body_streams;
    collected -= stream.request.body.size();
  }

  // A body that outgrew the limit: its bytes are let go, the request gets the
  // body read failure's reply, and the stream is reset once that is out.
  void refuse_body(Stream& stream) {
    stop_collecting(stream);
    stream.request.body = std::string();
    stream.request.body_lease.reset();
    stream.over_limit = true;
    submit(stream, reply_to_failed_body(table, stream.request.match, stream.request.head.view(),
                                        std::string(kBodyLimitFailure)));
  }

  // Runs the route that took the stream's head, once its body (if it reads
  // one) is in, or hands it off (runs_inline).
  void dispatch(Stream& stream) {
    stop_collecting(stream);
    stream.phase = Phase::Routed;
    if (!runs_inline(stream.request.match)) {
      // The body, and its place in the budget, go with the request.
      ++outstanding;
      handed.push_back(std::make_unique<PendingRequest>(std::move(stream.request)));
      return;
    }
    Reply reply = stream.request.route(table);
    stream.request.body_lease.reset();
    submit(stream, std::move(reply));
  }

  void submit(std::int32_t id, Reply reply) {
    if (Stream* stream = stream_of(session, id)) submit(*stream, std::move(reply));
  }

  // The reply to a header block over a limit: the status alone, as HTTP/1
  // sends it, ending the stream with its HEADERS frame.
  void submit_head_fault(Stream& stream) {
    stream.phase = Phase::Replied;
    ++owed;
    forget_head(stream);
    char status[8];
    auto status_end = std::to_chars(status, status + sizeof status, stream.head_fault).ptr;
    nghttp2_nv headers[] = {
        header(":status", std::string_view(status, static_cast<std::size_t>(status_end - status))),
        header("content-length", "0", ValueLife::Lasting),
        header("date", current_http_date()),
    };
    check_submit(nghttp2_submit_response(session, stream.id, headers, std::size(headers), nullptr),
                 "nghttp2_submit_response");
  }

  // An answered stream may stay open for as long as the client sends its
  // request: it keeps no large head meanwhile.
  static void forget_head(Stream& stream) {
    if (head_storage(stream.request.head) > kKeptHeadBytes) stream.request.head = OwnedRequestHead{};
  }

  void submit(Stream& s, Reply reply) {
    Stream* stream = &s;
    std::int32_t id = stream->id;
    if (stream->phase >= Phase::Replied) return;
    stream->phase = Phase::Replied;
    ++owed;
    forget_head(*stream);
    stream->reply = std::move(reply);
    char status[8];
    auto status_end = std::to_chars(status, status + sizeof status, stream->reply.status).ptr;
    char length[24];
    auto length_end = std::to_chars(length, length + sizeof length, stream->reply.body_bytes().size()).ptr;
    nghttp2_nv headers[] = {
        header(":status", std::string_view(status, static_cast<std::size_t>(status_end - status))),
        header("content-type", stream->reply.content_type, ValueLife::Lasting),
        header("content-length", std::string_view(length, static_cast<std::size_t>(length_end - length))),
        header("date", current_http_date()),
    };
    // A reply without body bytes (to HEAD, or an empty body) ends the stream
    // with its HEADERS frame.
    nghttp2_data_provider provider{};
    provider.read_callback = read_body;
    bool with_body = !stream->head_only && !stream->reply.body_bytes().empty();
    stream->unsent = with_body ? stream->reply.body_bytes().size() : 0;
    owed_bytes += stream->unsent;
    check_submit(nghttp2_submit_response(session, id, headers, std::size(headers), with_body ? &provider : nullptr),
                 "nghttp2_submit_response");
  }
};

Http2Connection::Http2Connection(const RouteTable& table, Http2BodyBudget& budget)
    : impl_(std::make_unique<Impl>(table, budget)) {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) fatal("out of memory creating HTTP/2 callbacks");
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, Impl::on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, Impl::on_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, Impl::on_data_chunk);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, Impl::on_frame_recv);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, Impl::on_frame_send);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, Impl::on_stream_close);
  // nghttp2 would keep closed streams for priority bookkeeping, memory
  // that grows with the requests a long-lived connection carries. Closed
  // streams are told apart here instead (Impl::admit).
  nghttp2_option* option = nullptr;
  if (nghttp2_option_new(&option) != 0) fatal("out of memory creating HTTP/2 options");
  nghttp2_option_set_no_closed_streams(option, 1);
  // nghttp2's own flood bounds, stated rather than inherited: acknowledgements
  // queued unsent (the output bound keeps them far below), setting entries per
  // SETTINGS frame, CONTINUATION frames per header block (Http2FrameGate::admit
  // stops the one past it first, with a GOAWAY), and the rate of the client's
  // resets (a bucket of 1,000 refilled by 33 a second; past it nghttp2 ends the
  // connection).
  nghttp2_option_set_max_outbound_ack(option, kHttp2IdleFrameLimit);
  nghttp2_option_set_max_settings(option, 32);
  nghttp2_option_set_max_continuations(option, kHttp2MaxContinuations);
  nghttp2_option_set_stream_reset_rate_limit(option, 1000, 33);
  nghttp2_mem memory{
      &impl_->memory,
      [](std::size_t size, void* cache) { return static_cast<BlockCache*>(cache)->allocate(size); },
      [](void* block, void* cache) { static_cast<BlockCache*>(cache)->release(block); },
      [](std::size_t count, std::size_t size, void* cache) {
        return static_cast<BlockCache*>(cache)->allocate_zeroed(count, size);
      },
      [](void* block, std::size_t size, void* cache) { return static_cast<BlockCache*>(cache)->reallocate(block, size); },
  };
  int rv = nghttp2_session_server_new3(&impl_->session, callbacks, impl_.get(), option, &memory);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  if (rv != 0) fatal("out of memory creating an HTTP/2 session");

  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kHttp2MaxConcurrentStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kHttp2InitialWindow},
      {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, kHttp2MaxFrameSize},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kHttp2MaxHeaderListSize},
      // No dependency tree of streams: nghttp2 then keeps none, and a client's
      // priority frames and fields cost it no bookkeeping.
      {NGHTTP2_SETTINGS_NO_RFC7540_PRIORITIES, 1},
  };
  check_submit(nghttp2_submit_settings(impl_->session, NGHTTP2_FLAG_NONE, settings, std::size(settings)),
               "nghttp2_submit_settings");
  check_submit(nghttp2_session_set_local_window_size(impl_->session, NGHTTP2_FLAG_NONE, 0,
                                                     static_cast<std::int32_t>(kHttp2ConnectionWindow)),
               "nghttp2_session_set_local_window_size");
}

Http2Connection::~Http2Connection() = default;

void Http2Connection::receive(std::string_view data, std::string& out) {
  // Input given while some is parked waits behind it.
  if (!impl_->parked_input.empty()) {
    impl_->parked_input.append(data);
    return;
  }
  if (!impl_->receive(data, out)) fail(out);
}

void Http2Connection::fail(std::string& out) {
  impl_->stopped = true;
  impl_->parked_input = std::string();
  // After a connection error nghttp2 sends its GOAWAY, ahead of any DATA and
  // behind small control frames at most, then nothing more: it goes out even
  // past the output bound, by a few KiB at most.
  impl_->emit(out, std::max(out.size(), kOutputLimit) + 4096);
}

void Http2Connection::receive_eof(std::string&) { impl_->stopped = true; }

void Http2Connection::produce(std::string& out) {
  impl_->emit(out, out.size() + kOutputLimit);
  if (!impl_->resume(out)) fail(out);
}

std::optional<std::chrono::steady_clock::time_point> Http2Connection::deadline() const { return impl_->deadline(); }

void Http2Connection::expire(std::chrono::steady_clock::time_point now, std::string& out) {
  impl_->expire(now);
  impl_->emit(out, out.size() + kOutputLimit);
}

PendingRequests Http2Connection::take_requests() { return std::exchange(impl_->handed, {}); }

bool Http2Connection::has_requests() const { return !impl_->handed.empty(); }

void Http2Connection::complete(std::int32_t stream_id, Reply reply, std::string& out) {
  if (impl_->outstanding > 0) --impl_->outstanding;
  impl_->submit(stream_id, std::move(reply));
  produce(out);
}

Activity Http2Connection::activity() const {
  const Impl& impl = *impl_;
  if (impl.outstanding > 0) return Activity::Busy;
  if (impl.preface_left > 0 || impl.header_block_open) return Activity::Head;
  // Replies owed that nghttp2 has nothing of to send are held by the peer's
  // windows; input parked behind unsent output waits for the peer to read.
  if (!impl.parked_input.empty() || (impl.owed > 0 && !nghttp2_session_want_write(impl.session)))
    return Activity::Sending;
  if (impl.owed > 0) return Activity::Busy;
  if (impl.unended > 0) return Activity::Body;
  return impl.streams.empty() ? Activity::Idle : Activity::Busy;
}

std::uint64_t Http2Connection::progress() const { return impl_->progress_count; }

std::size_t Http2Connection::output_held() const { return impl_->owed_bytes; }

bool Http2Connection::want_read() const {
  return !impl_->stopped && !impl_->error_raised && impl_->parked_input.empty() && nghttp2_session_want_read(impl_->session);
}

bool Http2Connection::want_write() const {
  return !impl_->stopped && (!impl_->parked_input.empty() || nghttp2_session_want_write(impl_->session));
}

std::size_t Http2Connection::requests_in_flight() const {
  if (!nghttp2_session_want_read(impl_->session) && !nghttp2_session_want_write(impl_->session)) return 0;
  return impl_->outstanding;
}

std::size_t Http2Connection::collected_body_bytes_for_testing() const { return impl_->collected; }

}  // namespace orvane::hub
