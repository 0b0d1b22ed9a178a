#include "service/hub/http/http2_connection.hpp"

#include <nghttp2/nghttp2.h>

#include <charconv>
#include <cstring>
#include <unordered_set>

#include "service/hub/http/http_date.hpp"
#include "service/hub/fatal.hpp"

namespace orvane::hub {

RequestHead Http2Request::head() const {
  RequestHead head{method, path, std::nullopt, std::nullopt, has_origin};
  if (has_content_type) head.content_type = content_type;
  if (has_authority) {
    head.host = authority;
  } else if (has_host) {
    head.host = host;
  }
  return head;
}

namespace {

// Per-stream state, owned by the session through the stream's user data.
struct Stream {
  std::unique_ptr<Http2Request> request = std::make_unique<Http2Request>();
  Reply reply;
  std::size_t sent = 0;
  bool offloaded = false;
};

std::string_view view(const std::uint8_t* p, std::size_t n) { return {reinterpret_cast<const char*>(p), n}; }

nghttp2_nv header(std::string_view name, std::string_view value) {
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

struct Http2Connection::Impl {
  Impl(const RouteTable& t, Http2Offload* o) : table(t), offload(o) {}
  ~Impl() {
    if (session) nghttp2_session_del(session);
    // Deleting a session reports no stream closes: free what is still open.
    for (Stream* stream : streams) delete stream;
  }

  const RouteTable& table;
  Http2Offload* offload;
  nghttp2_session* session = nullptr;
  std::size_t outstanding = 0;
  std::unordered_set<Stream*> streams;  // every Stream not yet closed

  static Impl& self(void* user_data) { return *static_cast<Impl*>(user_data); }

  static Stream* stream_of(nghttp2_session* session, std::int32_t id) {
    return static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, id));
  }

  static int on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto* stream = new Stream();
    self(user_data).streams.insert(stream);
    stream->request->stream_id = frame->hd.stream_id;
    nghttp2_session_set_stream_user_data(session, frame->hd.stream_id, stream);
    return 0;
  }

  static int on_header(nghttp2_session* session, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void*) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    Stream* stream = stream_of(session, frame->hd.stream_id);
    if (!stream) return 0;
    Http2Request& r = *stream->request;
    std::string_view n = view(name, namelen), v = view(value, valuelen);
    if (n == ":method") {
      r.method = v;
    } else if (n == ":path") {
      r.path = v;
    } else if (n == ":authority") {
      r.authority = v;
      r.has_authority = true;
    } else if (n == "host") {
      if (!r.has_host) r.host = v;
      r.has_host = true;
    } else if (n == "content-type") {
      if (!r.has_content_type) r.content_type = v;
      r.has_content_type = true;
    } else if (n == "origin") {
      r.has_origin = true;
    }
    return 0;
  }

  static int on_data_chunk(nghttp2_session* session, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                           std::size_t len, void*) {
    if (Stream* stream = stream_of(session, id); stream && stream->request) stream->request->body.append(view(data, len));
    return 0;
  }

  static int on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      Stream* stream = stream_of(session, frame->hd.stream_id);
      if (stream && stream->request && !stream->offloaded) self(user_data).dispatch(*stream);
    }
    return 0;
  }

  static int on_stream_close(nghttp2_session* session, std::int32_t id, std::uint32_t, void* user_data) {
    if (Stream* stream = stream_of(session, id)) {
      self(user_data).streams.erase(stream);
      delete stream;
    }
    return 0;
  }

  static ssize_t read_body(nghttp2_session* session, std::int32_t id, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source*, void*) {
    Stream* stream = stream_of(session, id);
    if (!stream) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    std::size_t n = std::min(length, stream->reply.body.size() - stream->sent);
    std::memcpy(buf, stream->reply.body.data() + stream->sent, n);
    stream->sent += n;
    if (stream->sent == stream->reply.body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  void dispatch(Stream& stream) {
    RequestHead head = stream.request->head();
    if (offload && route_may_block(head)) {
      stream.offloaded = true;
      ++outstanding;
      offload->offload(std::move(stream.request));
      return;
    }
    RouteContext context(head);
    Reply reply = route_with_body(table, context, std::move(stream.request->body));
    std::int32_t id = stream.request->stream_id;
    stream.request.reset();
    submit(id, std::move(reply));
  }

  void submit(std::int32_t id, Reply reply) {
    Stream* stream = stream_of(session, id);
    if (!stream) return;
    stream->reply = std::move(reply);
    char status[8];
    auto status_end = std::to_chars(status, status + sizeof status, stream->reply.status).ptr;
    char length[24];
    auto length_end = std::to_chars(length, length + sizeof length, stream->reply.body.size()).ptr;
    nghttp2_nv headers[] = {
        header(":status", std::string_view(status, static_cast<std::size_t>(status_end - status))),
        header("content-type", stream->reply.content_type),
        header("content-length", std::string_view(length, static_cast<std::size_t>(length_end - length))),
        header("date", current_http_date()),
    };
    nghttp2_data_provider provider{};
    provider.read_callback = read_body;
    nghttp2_submit_response(session, id, headers, std::size(headers),
                            stream->reply.body.empty() ? nullptr : &provider);
  }
};

Http2Connection::Http2Connection(const RouteTable& table, Http2Offload* offload)
    : impl_(std::make_unique<Impl>(table, offload)) {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) fatal("out of memory creating HTTP/2 callbacks");
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, Impl::on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, Impl::on_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, Impl::on_data_chunk);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, Impl::on_frame_recv);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, Impl::on_stream_close);
  // With no stream limit announced, nghttp2 would keep every closed stream for
  // priority bookkeeping until the connection ends: memory grows per request.
  nghttp2_option* option = nullptr;
  if (nghttp2_option_new(&option) != 0) fatal("out of memory creating HTTP/2 options");
  nghttp2_option_set_no_closed_streams(option, 1);
  int rv = nghttp2_session_server_new2(&impl_->session, callbacks, impl_.get(), option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  if (rv != 0) fatal("out of memory creating an HTTP/2 session");

  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kHttp2InitialWindow},
      {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, kHttp2MaxFrameSize},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kHttp2MaxHeaderListSize},
  };
  nghttp2_submit_settings(impl_->session, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  nghttp2_session_set_local_window_size(impl_->session, NGHTTP2_FLAG_NONE, 0,
                                        static_cast<std::int32_t>(kHttp2ConnectionWindow));
}

Http2Connection::~Http2Connection() = default;

bool Http2Connection::receive(std::string_view data) {
  ssize_t rv = nghttp2_session_mem_recv(impl_->session, reinterpret_cast<const std::uint8_t*>(data.data()),
                                        data.size());
  return rv >= 0;
}

void Http2Connection::produce(std::string& out) {
  for (;;) {
    const std::uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(impl_->session, &data);
    if (n <= 0) return;
    out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
}

void Http2Connection::complete(std::int32_t stream_id, Reply reply) {
  if (impl_->outstanding > 0) --impl_->outstanding;
  impl_->submit(stream_id, std::move(reply));
}

bool Http2Connection::finished() const {
  return !nghttp2_session_want_read(impl_->session) && !nghttp2_session_want_write(impl_->session);
}

std::size_t Http2Connection::outstanding() const { return impl_->outstanding; }

}  // namespace orvane::hub
